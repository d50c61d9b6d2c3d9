// McpAggregatorServer: runs the aggregating proxy inside the process, served over
// a pair of synchronous pipes in the MCP stdio framing. Every line the proxy
// writes goes to every subscriber of the moment it was read, in the order the
// proxy wrote them, by one delivery worker: the reading never waits for a
// subscriber. Every message sent is written to the proxy as one line.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "mcp/codec.hpp"
#include "mcp/mcp_proxy.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/server_entry.hpp"
#include "mcp/subscribers.hpp"

namespace kelvoran::mcp {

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
  // A frame of the proxy and the subscribers it goes to.
  struct Delivery {
    std::string frame;
    std::vector<RawHandler> handlers;
  };
  using Deliveries = Channel<Delivery>;

  void ReaderLoop(std::stop_token token);
  static void DeliveryLoop(Deliveries& deliveries);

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
  // Unbounded: the reader hands a frame over without waiting. Shared with the
  // delivery worker, which may outlive Stop when Stop comes from a subscriber.
  std::shared_ptr<Deliveries> deliveries_;
  std::thread serving_, reader_, deliverer_;
  std::atomic<bool> running_{false};
  std::shared_ptr<Subscribers<RawHandler>> raw_sub_ = std::make_shared<Subscribers<RawHandler>>();
};

}  // namespace kelvoran::mcp
