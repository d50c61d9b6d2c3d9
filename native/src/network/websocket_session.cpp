/*
 * Runs one WebSocket connection as two chains of callbacks on its strand. The reading chain goes
 * from Run through OnAccept to DoRead and OnRead, pauses until the handler calls read_next, and
 * ends in Finish. The writing chain takes texts from Send through Queue into outbox_, and DoWrite
 * and OnWrite empty it one by one. Both meet in closed_: CloseNow sets it and closes the socket,
 * which makes pending operations fail. Send and Close may come from other threads, so they touch
 * only atomics and hand the rest to the strand.
 */
#include "network/websocket_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "logger/kelvoran_logger.hpp"
#include "network/fail.hpp"

namespace kelvoran::network {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The handler's side of a session.
class SessionHandle final : public WebSocketConnection {
 public:
  explicit SessionHandle(std::weak_ptr<WebSocketSession> session) : session_(std::move(session)) {}
  SendResult Send(std::string text) override {
    auto s = session_.lock();
    return s ? s->Send(std::move(text)) : SendResult::kClosed;
  }
  void Close() override {
    if (auto s = session_.lock()) s->Close();
  }

 private:
  std::weak_ptr<WebSocketSession> session_;
};

}  // namespace

WebSocketSession::WebSocketSession(beast::tcp_stream stream, std::shared_ptr<SharedState> state,
                                   std::shared_ptr<WebSocketHandler> handler)
    : ws_(std::move(stream)), state_(std::move(state)), handler_(std::move(handler)) {}

WebSocketSession::~WebSocketSession() { Leave(); }

void WebSocketSession::Run(http::request<http::string_body> request) {
  if (!state_->Join(this, weak_from_this())) {
    // The server is already stopping. The handler hears nothing, since OnOpen was never called.
    CloseNow();
    return;
  }
  joined_ = true;
  const WebSocketOptions& o = state_->options.websocket;
  beast::get_lowest_layer(ws_).expires_never();  // the WebSocket layer keeps its own time
  if (o.idle_pings) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  } else {
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  }
  ws_.read_message_max(o.max_message_bytes);
  ws_.text(true);
  ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
}

void WebSocketSession::OnAccept(const boost::system::error_code& ec) {
  if (ec) {
    if (!closed_.load(std::memory_order_acquire)) Fail(ec, state_->options.failures.upgrade);
    CloseNow();
    handler_.reset();
    finished_ = true;
    return Leave();
  }
  opened_ = true;
  // OnOpen comes before the first read, so the handler has its connection before any message
  // arrives.
  handler_->OnOpen(std::make_shared<SessionHandle>(weak_from_this()));
  DoRead();
}

void WebSocketSession::DoRead() {
  if (finished_) return;
  // A close that came while the handler still held the last message found no pending read to fail,
  // so it is noticed here.
  if (closed_.load(std::memory_order_acquire)) return Finish(asio::error::operation_aborted);
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
}

void WebSocketSession::OnRead(const boost::system::error_code& ec) {
  if (ec) return Finish(ec);
  std::string text = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  handler_->OnMessage(std::move(text), [self = shared_from_this()] {
    // read_next may be called from any thread, so the read is brought back to the strand.
    asio::dispatch(self->ws_.get_executor(), [self] { self->DoRead(); });
  });
}

void WebSocketSession::Finish(const boost::system::error_code& ec) {
  if (finished_) return;
  finished_ = true;
  // A connection this side closed ends with whatever error that gave its read.
  const bool failed = !ExpectedEnd(ec) && !closed_.load(std::memory_order_acquire);
  // The failure is judged and logged before CloseNow, which sets closed_ and would make every end
  // look like one of our own.
  if (failed) Fail(ec, state_->options.failures.read);
  CloseNow();
  if (opened_) handler_->OnClose(CloseReason{failed, ec.message()});
  handler_.reset();
  // Comes last: leaving may release CloseAllAndWait, after which the server stops its threads, so
  // OnClose must have returned by now.
  Leave();
}

SendResult WebSocketSession::Send(std::string text) {
  if (closed_.load(std::memory_order_acquire)) return SendResult::kClosed;
  const std::size_t limit = state_->options.websocket.max_outgoing_bytes;
  const std::size_t size = text.size();
  // The size is added before the check, so concurrent senders cannot all pass on the same old
  // total. With a limit of 100 and 60 bytes queued, a text of 50 gives 110, is taken off again and
  // refused; a text of 40 gives exactly 100 and passes.
  const std::size_t queued = queued_bytes_.fetch_add(size, std::memory_order_acq_rel) + size;
  if (limit > 0 && queued > limit) {
    queued_bytes_.fetch_sub(size, std::memory_order_acq_rel);
    // Only the first overflow logs and closes; later ones are just refused.
    if (!overflowed_.exchange(true)) {
      logger::Log().Warning("WebSocket connection closed: the client stopped reading (outgoing queue over " +
                            std::to_string(limit) + " bytes)");
      Close();
    }
    return SendResult::kTooMuchWaiting;
  }
  // A message sent on the connection's own strand (an answer given at once) is queued
  // at once; one from elsewhere is posted there, behind what was posted before it.
  asio::dispatch(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
    self->Queue(std::move(text));
  });
  return SendResult::kQueued;
}

void WebSocketSession::Close() {
  // Posted even from the strand itself, so the socket is not closed in the middle of the caller's
  // own work.
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
}

void WebSocketSession::Queue(std::string text) {
  // Nothing follows a close frame, whether ours or the answer to the client's.
  if (closed_.load(std::memory_order_acquire) || !ws_.is_open()) {
    queued_bytes_.fetch_sub(text.size(), std::memory_order_acq_rel);
    return;
  }
  outbox_.push_back(std::move(text));
  // A size of 1 means that no write was in flight. Otherwise OnWrite will reach this text in its
  // turn, and starting a second write now would overlap the first.
  if (outbox_.size() == 1) DoWrite();
}

void WebSocketSession::DoWrite() {
  ws_.async_write(asio::buffer(outbox_.front()),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
}

void WebSocketSession::OnWrite(const boost::system::error_code& ec) {
  // The front text stays in outbox_ until here because the write reads straight from its memory.
  queued_bytes_.fetch_sub(outbox_.front().size(), std::memory_order_acq_rel);
  outbox_.pop_front();
  if (ec) {
    if (!closed_.load(std::memory_order_acquire)) Fail(ec, state_->options.failures.write);
    // The texts that will never be sent give their bytes back, so queued_bytes_ still matches what
    // waits.
    for (const auto& text : outbox_) queued_bytes_.fetch_sub(text.size(), std::memory_order_acq_rel);
    outbox_.clear();
    return CloseNow();  // the read ends too, and with it the connection
  }
  if (!outbox_.empty()) DoWrite();
}

void WebSocketSession::CloseNow() {
  // The first caller closes, later ones return. As closed_ is set before the socket closes, the
  // errors this causes in a pending read or write are not logged as failures.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void WebSocketSession::Leave() {
  // Finish and the destructor both come here; joined_ makes the second call do nothing, as it does
  // for a session that was refused by Join.
  if (joined_) state_->Leave(this);
  joined_ = false;
}

}  // namespace kelvoran::network
