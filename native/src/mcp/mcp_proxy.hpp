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
#include <optional>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "mcp/backend_transport.hpp"
#include "mcp/pipe.hpp"
#include "mcp/server_entry.hpp"

namespace kelvoran::mcp {

class Backend;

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
  // `token` is cancelled. Requests are handled concurrently; a failing request
  // never stops the proxy.
  void Serve(std::stop_token token, Pipe& in, Pipe& out);

  // Answers one request line (a response line, or nothing for a notification).
  std::optional<std::string> HandleLine(std::string_view line);

  // For tests: how backends are reached (default: stdio, container, sse).
  void SetTransportFactory(TransportFactory f) { transports_ = std::move(f); }

 private:
  McpProxy(std::string name, std::string version);
  nlohmann::json HandleRequest(const nlohmann::json& id, const std::string& method, const nlohmann::json& params);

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
