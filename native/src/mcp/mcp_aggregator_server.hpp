// McpAggregatorServer: runs the aggregating proxy inside the process, served over
// a pair of synchronous pipes in the MCP stdio framing. Every line the proxy
// writes goes to every subscriber (each frame and subscriber on a worker of its
// own, so frames may arrive concurrently and out of order); every message sent
// is written to the proxy as one line.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/wait_group.hpp"
#include "mcp/codec.hpp"
#include "mcp/mcp_proxy.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/server_entry.hpp"
#include "mcp/subscribers.hpp"

namespace kelvoran::mcp {

// The implementation name the proxy reports in the MCP handshake.
inline constexpr const char* kProxyName = "kelvoran-mcp-proxy";

class McpAggregatorServer final : public MCPServer {
 public:
  explicit McpAggregatorServer(std::vector<ServerEntry> servers, McpProxy::TransportFactory transports = nullptr);
  ~McpAggregatorServer() override;

  bool IsRunning() const override { return running_.load(); }
  Status SendRaw(std::string_view message) override;
  Status Start(std::stop_token token) override;
  Status Stop(std::stop_token token) override;
  std::function<void()> SubscribeRaw(RawHandler handler) override;

 private:
  void ReaderLoop(std::stop_token token);

  std::vector<ServerEntry> servers_;
  McpProxy::TransportFactory transports_;
  std::shared_ptr<McpProxy> proxy_;
  std::shared_ptr<Pipe> request_pipe_;   // we write, the proxy reads
  std::shared_ptr<Pipe> response_pipe_;  // the proxy writes, we read
  std::unique_ptr<Codec> codec_;
  // A send holds it shared while it uses the codec; Stop holds it alone to take the codec away.
  std::shared_mutex codec_mu_;
  std::stop_source ctx_;
  std::optional<std::stop_callback<std::function<void()>>> parent_link_;
  std::thread serving_, reader_;
  std::atomic<bool> running_{false};
  std::shared_ptr<Subscribers<RawHandler>> raw_sub_ = std::make_shared<Subscribers<RawHandler>>();
};

}  // namespace kelvoran::mcp
