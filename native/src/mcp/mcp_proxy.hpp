// The aggregating MCP proxy: one MCP server that starts every configured tool
// server as a backend, talks to each as an MCP client, and offers the union of
// their tools, prompts and resources.
//
// Names: a tool, prompt or resource is offered under the name its server gives
// it. When a later server (in configuration order) offers a name that an
// earlier one already has, the later one is offered as "<server>_<name>"
// (the server's name with every character outside [A-Za-z0-9_-] replaced by
// "_"); resources are told apart by their URI and are never renamed.
//
// Filters: an item of kind K ("tools", "prompts", "resources") named N is
// offered when the entry's "enable" is absent, or has "all", or lists no names
// for K, or lists N for K — and its "disable" neither has "all" nor lists N for K.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/task_pool.hpp"
#include "mcp/backend_transport.hpp"
#include "mcp/pipe.hpp"
#include "mcp/server_entry.hpp"

namespace kelvoran::mcp {

class Backend;

// The implementation name the proxy gives in the MCP handshake, to its client
// and to its servers.
inline constexpr const char* kProxyName = "kelvoran-mcp-proxy";

// Protocol versions the proxy speaks, newest first.
const std::vector<std::string>& SupportedProtocolVersions();

class McpProxy : public std::enable_shared_from_this<McpProxy> {
 public:
  using TransportFactory = std::function<Result<std::unique_ptr<BackendTransport>>(const ServerEntry& entry)>;

  static Result<std::shared_ptr<McpProxy>> Create(std::string name, std::string version);
  ~McpProxy();

  // Starts and initialises a tool server; its items join the offer. The server
  // ends when `token` is cancelled.
  Status AddBackend(std::stop_token token, const std::string& name, const ServerEntry& entry);
  // Serves JSON-RPC lines from `in`, answering on `out`, until `in` ends or
  // `token` is cancelled. What the proxy knows itself is answered at once, in
  // order; a call forwarded to a server is answered when the server answers, so
  // a slow server never holds up other requests. A failing request never stops
  // the proxy. Returns once every answer is written or given up.
  void Serve(std::stop_token token, Pipe& in, Pipe& out);

  // Answers one request line (a response line, or nothing for a notification),
  // waiting for the server when the call is forwarded.
  std::optional<std::string> HandleLine(std::string_view line);

  // For tests: how backends are reached (default: stdio, container, sse).
  void SetTransportFactory(TransportFactory f) { transports_ = std::move(f); }

 private:
  McpProxy(std::string name, std::string version);

  // A call that goes to the server offering the item it names.
  struct Forward {
    nlohmann::json id;
    std::string method;
    nlohmann::json params;  // with the name (or URI) the server knows
    std::shared_ptr<Backend> backend;
  };
  // One request line taken in: its answer when the proxy knows it at once
  // (nothing for a notification), or the call to forward.
  struct Accepted {
    std::optional<std::string> answer;
    std::optional<Forward> forward;
  };
  Accepted Accept(std::string_view line);
  // The answer to a request the proxy answers itself, or the call to forward.
  std::variant<nlohmann::json, Forward> Route(const nlohmann::json& id, const std::string& method,
                                              const nlohmann::json& params);
  // Forwards the call and waits for the server's answer (or for its failure).
  std::string Complete(const Forward& call);

  struct Offer {
    std::string offered;   // the name (or URI) the client sees
    std::string original;  // the name (or URI) the backend knows
    std::shared_ptr<Backend> backend;
    nlohmann::json item;   // the item as offered
  };
  const Offer* Find(const std::vector<Offer>& offers, const std::string& offered) const;

  std::string name_;
  std::string version_;
  TransportFactory transports_;
  // Sends the backends' answers to their servers' own requests.
  std::shared_ptr<TaskPool> replies_ = std::make_shared<TaskPool>(/*warm=*/0);
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Backend>> backends_;
  std::vector<Offer> tools_, prompts_, resources_;
  std::vector<nlohmann::json> resource_templates_;
  std::map<std::string, std::shared_ptr<Backend>> template_owner_;  // uriTemplate → its server
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> closers_;
  // Servers being closed because the token stopped: each on a thread of its own, side by side.
  std::mutex closing_mu_;
  std::vector<std::thread> closing_;
};

}  // namespace kelvoran::mcp
