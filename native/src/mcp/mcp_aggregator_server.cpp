/*
 * Runs an McpProxy on its own thread and connects it to callers through two in-process pipes.
 * SendRaw writes to the request pipe; ReaderLoop takes lines from the response pipe and queues
 * them with their subscribers for DeliveryLoop. Stop ends the threads in the order the data flows,
 * and only then takes away the codec and pipes they use.
 */
#include "mcp/mcp_aggregator_server.hpp"

#include <chrono>
#include <limits>

#include "logger/kelvoran_logger.hpp"

namespace kelvoran::mcp {
using logger::Log;

McpAggregatorServer::McpAggregatorServer(std::vector<ServerEntry> servers, McpProxy::TransportFactory transports)
    : servers_(std::move(servers)), transports_(std::move(transports)) {}

McpAggregatorServer::~McpAggregatorServer() { (void)Stop({}); }

Status McpAggregatorServer::Start(std::stop_token token) {
  if (running_) return {};
  ctx_ = std::stop_source();
  // The caller's stop is relayed to ctx_, so the threads have one token that either the caller or
  // Stop can trigger.
  parent_link_.emplace(token, std::function<void()>([this] { ctx_.request_stop(); }));
  const std::stop_token server_token = ctx_.get_token();

  auto proxy = McpProxy::Create(kProxyName, "dev");
  if (!proxy.ok()) {
    ctx_.request_stop();
    return Error::Wrap("create mcp proxy: ", proxy.error());
  }
  proxy_ = *proxy;
  if (transports_) proxy_->SetTransportFactory(transports_);

  for (const auto& entry : servers_) {
    // A server that cannot be added is only logged, so the others are still offered.
    if (auto s = proxy_->AddBackend(server_token, entry.name, entry); !s.ok()) {
      Log().Warning("MCP server \"" + entry.name + "\" skipped: " + s.error().Message());
    }
  }

  request_pipe_ = std::make_shared<Pipe>();
  response_pipe_ = std::make_shared<Pipe>();
  // The thread holds its own references to the proxy and both pipes.
  serving_ = std::thread([proxy = proxy_, in = request_pipe_, out = response_pipe_, server_token] {
    proxy->Serve(server_token, *in, *out);
    in->CloseRead();
    out->CloseWrite();
  });
  codec_ = std::make_unique<Codec>(response_pipe_.get(), request_pipe_.get());
  deliveries_ = std::make_shared<Deliveries>(std::numeric_limits<std::size_t>::max());
  deliverer_ = std::thread([deliveries = deliveries_] { DeliveryLoop(*deliveries); });
  reader_ = std::thread([this, server_token] { ReaderLoop(server_token); });
  running_ = true;
  return {};
}

Status McpAggregatorServer::Stop(std::stop_token) {
  if (!running_) return {};
  ctx_.request_stop();
  request_pipe_->CloseWrite();
  if (serving_.joinable()) serving_.join();
  // ReaderLoop uses codec_ without the lock and pushes to deliveries_, so it must have ended
  // before either is closed or reset.
  if (reader_.joinable()) reader_.join();
  // What was read is still delivered; a Stop from a subscriber leaves that to the worker.
  deliveries_->Close();
  // A thread cannot join itself. The detached worker goes on with its own reference to the queue.
  if (deliverer_.get_id() == std::this_thread::get_id()) {
    deliverer_.detach();
  } else if (deliverer_.joinable()) {
    deliverer_.join();
  }
  deliveries_.reset();
  std::unique_lock codec_lock(codec_mu_);  // a send still writing has failed on the closed pipe and lets go
  codec_.reset();
  request_pipe_.reset();
  response_pipe_.reset();
  proxy_.reset();
  parent_link_.reset();
  running_ = false;
  return {};
}

Status McpAggregatorServer::SendRaw(std::string_view message) {
  std::shared_lock lock(codec_mu_);
  // Stop clears running_ while it holds this lock alone, so a send that passes the check keeps its
  // codec until it is done.
  if (!running_) return Error("mcp server not running");
  if (!codec_) return Error("codec not initialized");
  return codec_->WriteRaw(message);
}

std::function<void()> McpAggregatorServer::SubscribeRaw(RawHandler handler) {
  const int id = raw_sub_->add(std::move(handler));
  // The weak reference lets the returned function be called after the server is gone; it then does
  // nothing.
  std::weak_ptr<Subscribers<RawHandler>> weak = raw_sub_;
  return [weak, id] {
    if (auto subs = weak.lock()) subs->remove(id);
  };
}

void McpAggregatorServer::ReaderLoop(std::stop_token token) {
  while (!token.stop_requested()) {
    auto frame = codec_->ReadRaw();
    if (!frame.ok()) {
      // The end of input or a stop ends the loop; after another error it pauses briefly and reads
      // again.
      if (frame.error().Message() == "EOF" || token.stop_requested()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (frame->empty()) continue;
    // The subscribers are fixed here, so one added later does not get this frame; with none, the
    // frame is dropped.
    auto handlers = raw_sub_->list();
    if (!handlers.empty()) deliveries_->Push(Delivery{std::move(*frame), std::move(handlers)});
  }
}

// Static because the worker may outlive Stop: it may touch the queue but no member of the server.
void McpAggregatorServer::DeliveryLoop(Deliveries& deliveries) {
  while (auto delivery = deliveries.Pop()) {
    for (const auto& handler : delivery->handlers) handler(delivery->frame);
  }
}

}  // namespace kelvoran::mcp
