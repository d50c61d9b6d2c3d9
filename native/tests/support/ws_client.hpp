// A WebSocket client on loopback for tests and benchmarks of the local service.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvoran::testing {

class WsClient {
 public:
  // Connects to ws://127.0.0.1:<port><path>, sending `origin` when it is not empty.
  WsClient(int port, const std::string& path = "/service", const std::string& origin = "");
  // A client that never reads what it is sent (a stalled page): its socket's
  // receive buffer is kept small, so the server's queue fills soon.
  static std::unique_ptr<WsClient> Stalled(int port);
  ~WsClient();
  bool Connected() const;
  void SendText(const std::string& text);
  void Send(const nlohmann::json& request) { SendText(request.dump()); }
  // One frame of any opcode (ping 0x9, close 0x8, ...), as the client's own framing would send it.
  void SendFrame(int opcode, std::string_view payload);
  // The control frames received so far, in order: "pong:<payload>", "ping:<payload>", "close:<code>".
  std::vector<std::string> Controls();
  // The next message, raw; nullopt on timeout or a closed connection.
  std::optional<std::string> ReadRaw(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<nlohmann::json> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next message that is not a callback (its actionKey is not empty, or it is a parse error).
  std::optional<nlohmann::json> ReadAnswer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The connection was closed by the server (or the network): reading ended.
  bool ClosedByPeer(std::chrono::milliseconds timeout);
  void Close();

 private:
  struct Impl;
  WsClient(int port, const std::string& path, const std::string& origin, bool read);
  std::unique_ptr<Impl> impl_;
};

// The HTTP status a WebSocket upgrade request gets (101 when accepted).
int UpgradeStatus(int port, const std::string& path, const std::string& origin);

}  // namespace kelvoran::testing
