// MCPSessionManager: live MCP sessions by id. A session runs one aggregating
// server for the tool servers of its options and relays raw JSON-RPC messages
// between the caller and that server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/server_entry.hpp"

namespace kelvoran::mcp {

// (session id, one message of the server without its line end).
using RawCallback = std::function<void(const std::string& session_id, const std::string& message)>;

// Makes the server of a session for its tool servers (tests put a fake here).
using ServerFactory = std::function<std::unique_ptr<MCPServer>(std::vector<ServerEntry> servers)>;

// The payload of a message to the user interface: {"sessionId": …, "result": <the message as JSON>}.
nlohmann::ordered_json MCPMessageData(const std::string& session_id, const std::string& message);

class MCPSessionManager {
 public:
  explicit MCPSessionManager(ServerFactory factory = nullptr);
  ~MCPSessionManager();

  struct Started {
    std::string id;
    std::function<Status()> stop;  // StopSession(id, "stopped by stopFunc")
  };
  // `options` may be null; its "mcpServers" entries without "container" get "container": false.
  Result<Started> StartSession(nlohmann::json* options, RawCallback callback);
  Status Send(const std::string& id, std::string_view message);
  Status StopSession(const std::string& id, const std::string& reason);
  void StopAll(const std::string& reason);
  std::size_t SessionCount() const;

  // The server entries of a session's options.
  static Result<std::vector<ServerEntry>> ServersFromOptions(nlohmann::json* options);
  // A random (version 4) UUID, lowercase.
  static Result<std::string> NewSessionId();

 private:
  struct Session {
    std::string id;
    std::stop_source ctx;
    std::unique_ptr<MCPServer> server;
    std::function<void()> unsub_raw;
    RawCallback callback;
  };
  ServerFactory factory_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace kelvoran::mcp
