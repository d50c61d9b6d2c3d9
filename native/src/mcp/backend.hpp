// Backend: one tool server as the proxy sees it. It is the proxy's MCP client
// of that server over a transport: it starts and initialises the server, pages
// its lists, forwards requests and matches every answer to its request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/task_pool.hpp"
#include "mcp/backend_transport.hpp"
#include "mcp/server_entry.hpp"

namespace kelvoran::mcp {

class Backend : public std::enable_shared_from_this<Backend> {
 public:
  // `replies` sends the answers to the server's own requests: never from the
  // thread that reads the server, which a server busy writing would block.
  Backend(std::string name, ServerEntry entry, std::unique_ptr<BackendTransport> transport,
          std::shared_ptr<TaskPool> replies);

  const std::string& Name() const { return name_; }
  const ServerEntry& Entry() const { return entry_; }
  // The server's capabilities, as it named them in the handshake.
  const nlohmann::json& Capabilities() const { return capabilities_; }

  // Starts the server and makes the MCP handshake (initialize, then notifications/initialized).
  Status Start();
  // All pages of a list ("tools/list" → the items of its "tools" member).
  Result<std::vector<nlohmann::json>> ListAll(const std::string& method, const std::string& member);
  // The server's whole answer ({"result": …} or {"error": …}), or why there is none:
  // the server has stopped, or did not answer within `timeout`.
  Result<nlohmann::json> Request(const std::string& method, nlohmann::json params,
                                 std::chrono::steady_clock::duration timeout);
  Status Notify(const std::string& method);
  // Ends the server; requests still waiting fail at once.
  void Close();

 private:
  using Pending = std::shared_ptr<std::promise<Result<nlohmann::json>>>;

  void Forget(std::int64_t id);
  void FailAll(const std::string& why);
  void OnClosed(const Error& why);
  void OnMessage(std::string text);

  std::string name_;
  ServerEntry entry_;
  std::unique_ptr<BackendTransport> transport_;
  std::shared_ptr<TaskPool> replies_;
  nlohmann::json capabilities_ = nlohmann::json::object();
  std::mutex mu_;
  std::map<std::int64_t, Pending> pending_;
  std::int64_t next_id_ = 1;
  std::atomic<bool> alive_{true};
  std::string why_;
};

}  // namespace kelvoran::mcp
