// The only translation unit of the local service that includes Asio and Beast.
//
// One io_context runs on a small fixed set of threads. A connection is an
// HttpSession until its upgrade, then a WsSession; each keeps itself alive
// through the handlers it has in flight and works on its own strand. A
// WsSession reads one message, answers it (on the request pool when the
// action may wait), and reads the next only once it has been answered, so the
// requests of a connection are handled in order while no connection holds a
// thread of its own. Messages go
// out through a bounded queue with one write in flight; a client that stops
// reading is closed once its queue is full, and nobody ever waits for it.
#include <utility>  // Boost 1.74's Asio uses std::exchange without including it

#include "local/websocket_server.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/task_pool.hpp"
#include "local/action_dispatcher.hpp"
#include "logger/kelvoran_logger.hpp"

namespace kelvoran::local {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using logger::Log;

namespace {

constexpr int kIoThreads = 2;
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// Ends of a connection that are part of its normal life, not failures.
bool ExpectedEnd(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == beast::error::timeout;
}

// Something the server can close from outside: a connection before or after its upgrade.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void Close() = 0;
};

// What the server and every connection share. A connection holds it by
// shared_ptr; the server waits until every connection has left it.
struct SharedState {
  std::shared_ptr<ActionDispatcher> dispatcher;
  std::shared_ptr<TaskPool> requests;
  std::function<bool(std::string_view)> origin_allowed;
  std::size_t max_outgoing_bytes = 0;

  std::mutex mu;
  std::condition_variable empty;
  std::map<Peer*, std::weak_ptr<Peer>> peers;
  bool stopping = false;

  // False once the server stops: the peer must close itself.
  bool Join(Peer* p, std::weak_ptr<Peer> weak) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    peers.emplace(p, std::move(weak));
    return true;
  }
  void Leave(Peer* p) {
    std::lock_guard lock(mu);
    peers.erase(p);
    if (peers.empty()) empty.notify_all();
  }
  // Closes every peer and waits until each has left.
  void CloseAllAndWait() {
    std::vector<std::shared_ptr<Peer>> all;
    std::unique_lock lock(mu);
    stopping = true;
    for (auto& [p, weak] : peers) {
      if (auto s = weak.lock()) all.push_back(std::move(s));
    }
    lock.unlock();
    for (auto& p : all) p->Close();
    all.clear();
    lock.lock();
    empty.wait(lock, [&] { return peers.empty(); });
  }
};

http::response<http::string_body> PlainResponse(http::status status, unsigned version, std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// The byte stream under a connection's WebSocket layer. Every outgoing byte,
// the library's own frames (the handshake answer, pong, close) and the
// session's messages alike, is appended to one pending buffer in order, and
// one socket write at a time sends all that is pending. Messages that arrive
// while a write is in flight leave together in the next one: a burst costs one
// system call per batch, not one per message.
class CoalescingStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit CoalescingStream(beast::tcp_stream next) : next_(std::move(next)) {}

  executor_type get_executor() { return next_.get_executor(); }
  beast::tcp_stream& next_layer() { return next_; }
  const beast::tcp_stream& next_layer() const { return next_; }

  // Whoever owns the stream: a write in flight keeps it alive.
  void SetOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  // The library's writes: copied, and complete at once.
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    beast::error_code ec = failed_;
    std::size_t n = 0;
    if (!ec) {
      n = asio::buffer_size(buffers);
      const std::size_t at = pending_.size();
      pending_.resize(at + n);
      asio::buffer_copy(asio::buffer(pending_.data() + at, n), buffers);
      unsent_.fetch_add(n, std::memory_order_relaxed);
      Flush();
    }
    asio::post(next_.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
  }

  // On the strand: one whole text message as an unmasked final frame.
  void AppendText(std::string_view text) {
    if (failed_) return;
    char head[10];
    std::size_t h = 2;
    head[0] = static_cast<char>(0x81);
    if (text.size() < 126) {
      head[1] = static_cast<char>(text.size());
    } else if (text.size() <= 0xffff) {
      head[1] = 126;
      for (int i = 0; i < 2; ++i) head[2 + i] = static_cast<char>(text.size() >> (8 * (1 - i)));
      h = 4;
    } else {
      head[1] = 127;
      for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<char>(static_cast<std::uint64_t>(text.size()) >> (8 * (7 - i)));
      h = 10;
    }
    pending_.append(head, h).append(text);
    unsent_.fetch_add(h + text.size(), std::memory_order_relaxed);
    Flush();
  }

  // Bytes accepted and not yet handed to the socket; any thread.
  std::size_t Unsent() const { return unsent_.load(std::memory_order_relaxed); }

  // Runs `done` on the strand once nothing is pending or in flight.
  template <class Done>
  void WhenDrained(Done&& done) {
    if (!flushing_) return done();
    drained_.push_back(std::function<void()>(std::forward<Done>(done)));
  }

 private:
  void Flush() {
    if (flushing_ || pending_.empty()) return;
    flushing_ = true;
    sending_.swap(pending_);
    asio::async_write(next_, asio::buffer(sending_), [this, keep = owner_.lock()](beast::error_code ec, std::size_t) {
      unsent_.fetch_sub(sending_.size(), std::memory_order_relaxed);
      flushing_ = false;
      if (sending_.capacity() > kKeptCapacity) {
        std::string().swap(sending_);  // a burst's buffer is not kept for an idle connection
      } else {
        sending_.clear();
      }
      if (ec) {
        if (!ExpectedEnd(ec)) Log().Error("Ошибка отправки ответа: " + ec.message());
        failed_ = ec;
        unsent_.fetch_sub(pending_.size(), std::memory_order_relaxed);
        pending_.clear();
        beast::error_code ignored;
        next_.socket().close(ignored);  // the read ends too, and with it the connection
      }
      Flush();
      if (!flushing_) {
        auto drained = std::move(drained_);
        drained_.clear();
        for (auto& d : drained) d();
      }
    });
  }

  static constexpr std::size_t kKeptCapacity = 64 * 1024;

  beast::tcp_stream next_;
  std::weak_ptr<void> owner_;
  std::string pending_, sending_;
  std::atomic<std::size_t> unsent_{0};
  bool flushing_ = false;
  beast::error_code failed_;
  std::vector<std::function<void()>> drained_;
};

// The library ends a connection after a close handshake through this: what is
// pending (the close frame) goes out first.
template <class Handler>
void async_teardown(beast::role_type role, CoalescingStream& s, Handler&& handler) {
  auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  s.WhenDrained([role, &s, h] { beast::websocket::async_teardown(role, s.next_layer().socket(), std::move(*h)); });
}

class WsSession final : public WsConnection, public Peer, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream stream, std::shared_ptr<SharedState> state)
      : ws_(std::move(stream)), state_(std::move(state)) {}

  // Takes the connection over from its HttpSession, which leaves after this.
  void Run(http::request<http::string_body> req) {
    if (!state_->Join(this, weak_from_this())) return;
    joined_ = true;
    ws_.next_layer().SetOwner(weak_from_this());
    ws_.read_message_max(0);  // no size limit, no time-outs, no pings
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  // Any thread: queues one message. Never waits for the client.
  Status WriteText(const std::string& text) override {
    if (closed_.load(std::memory_order_acquire)) return Error("websocket: close sent");
    const std::size_t queued =
        posted_bytes_.fetch_add(text.size(), std::memory_order_acq_rel) + text.size() + ws_.next_layer().Unsent();
    if (queued > state_->max_outgoing_bytes) {
      posted_bytes_.fetch_sub(text.size(), std::memory_order_acq_rel);
      if (!overflowed_.exchange(true)) {
        Log().Warning("WebSocket connection closed: the client stopped reading (outgoing queue over " +
                      std::to_string(state_->max_outgoing_bytes) + " bytes)");
        Close();
      }
      return Error("websocket: the client does not read its messages");
    }
    // An answer given on the connection's own strand is queued at once; a session's message is posted there.
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), m = std::make_shared<const std::string>(text)]() mutable {
      self->Queue(std::move(m));
    });
    return {};
  }

  void Close() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) {
      if (!closed_.load(std::memory_order_acquire)) Log().Error("Ошибка апгрейда соединения: " + ec.message());
      CloseNow();
      Leave();
      return;
    }
    DoRead();
  }

  void DoRead() {
    if (closed_.load(std::memory_order_acquire)) return Finish(asio::error::operation_aborted);
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) return Finish(ec);
    const std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    auto self = shared_from_this();
    auto accepted = state_->dispatcher->Accept(self, text);
    if (!accepted) return DoRead();
    if (!ActionDispatcher::MayWait(accepted->request)) {
      state_->dispatcher->Process(self, *accepted);  // answers at once
      return DoRead();
    }
    // The pool answers the request; only then is the next message read.
    const bool posted = state_->requests->Post([self, a = std::move(*accepted)] {
      self->state_->dispatcher->Process(self, a);
      asio::post(self->ws_.get_executor(), [self] { self->DoRead(); });
    });
    if (!posted) Finish(asio::error::operation_aborted);
  }

  // The read loop has ended: the connection is closed and the sessions it started are stopped.
  void Finish(beast::error_code ec) {
    if (ExpectedEnd(ec) || closed_.load(std::memory_order_acquire)) {
      Log().Info("WebSocket connection closed: " + ec.message());
    } else {
      Log().Error("Ошибка чтения сообщения: " + ec.message());
    }
    CloseNow();
    auto self = shared_from_this();
    const bool posted = state_->requests->Post([self] {
      self->state_->dispatcher->ConnectionClosed(self.get());
      self->Leave();
    });
    if (!posted) {
      state_->dispatcher->ConnectionClosed(this);
      Leave();
    }
  }

  void Leave() {
    if (joined_) state_->Leave(this);
    joined_ = false;
  }

  void Queue(std::shared_ptr<const std::string> message) {
    posted_bytes_.fetch_sub(message->size(), std::memory_order_acq_rel);
    // Nothing follows a close frame, whether ours or the answer to the client's.
    if (closed_.load(std::memory_order_acquire) || !ws_.is_open()) return;
    ws_.next_layer().AppendText(*message);
  }

  // On the strand: no more writes; a pending read or write ends with an error.
  void CloseNow() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  websocket::stream<CoalescingStream> ws_;
  std::shared_ptr<SharedState> state_;
  beast::flat_buffer buffer_;
  bool joined_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> overflowed_{false};
  std::atomic<std::size_t> posted_bytes_{0};  // messages on their way to the strand
};

// A connection until its upgrade: reads one request and answers it, or hands
// the connection to a WsSession.
class HttpSession final : public Peer, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<SharedState> state)
      : stream_(std::move(socket)), state_(std::move(state)) {}

  void Run() {
    if (!state_->Join(this, weak_from_this())) return;
    http::async_read(stream_, buffer_, req_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRequest(ec); });
  }

  void Close() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream_.socket().close(ignored);
    });
  }

 private:
  void OnRequest(beast::error_code ec) {
    if (ec) return state_->Leave(this);
    const std::string_view target = req_.target();
    if (target.substr(0, target.find('?')) != "/service") {
      return Answer(PlainResponse(http::status::not_found, req_.version(), "404 page not found\n"));
    }
    const std::string origin(req_[http::field::origin]);
    if (!websocket::is_upgrade(req_)) {
      Log().Error("Ошибка апгрейда соединения: websocket: the client is not using the websocket protocol");
      return Answer(PlainResponse(http::status::bad_request, req_.version(), "Bad Request\n"));
    }
    if (!origin.empty() && !(state_->origin_allowed && state_->origin_allowed(origin))) {
      Log().Error("Ошибка апгрейда соединения: websocket: request origin not allowed by Upgrader.CheckOrigin");
      return Answer(PlainResponse(http::status::forbidden, req_.version(), "Forbidden\n"));
    }
    auto ws = std::make_shared<WsSession>(std::move(stream_), state_);
    ws->Run(std::move(req_));
    state_->Leave(this);
  }

  void Answer(http::response<http::string_body> res) {
    auto message = std::make_shared<http::response<http::string_body>>(std::move(res));
    http::async_write(stream_, *message, [self = shared_from_this(), message](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->state_->Leave(self.get());
    });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<SharedState> state_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
};

}  // namespace

struct WebsocketServer::Impl {
  asio::io_context ioc{kIoThreads};
  asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(ioc);  // the acceptor and its timer
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer accept_retry{accept_strand};
  bool accept_failing = false;  // the last accept failed: later failures are not logged again
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  int port = 0;
  std::shared_ptr<audio::RecognitionSessionManager> sessions;
  std::shared_ptr<mcp::MCPSessionManager> mcp;
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
  std::atomic<bool> stopping{false};

  void DoAccept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || stopping) return;
      if (ec) {
        // Out of descriptors, for example: the listener stays; try again shortly.
        if (!accept_failing) Log().Error("Ошибка вебсокет сервера: " + ec.message());
        accept_failing = true;
        accept_retry.expires_after(kAcceptRetryPause);
        accept_retry.async_wait([this](beast::error_code e) {
          if (!e && !stopping) DoAccept();
        });
        return;
      }
      accept_failing = false;
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // small answers leave at once
      std::make_shared<HttpSession>(std::move(socket), state)->Run();
      DoAccept();
    });
  }
};

WebsocketServer::~WebsocketServer() { Stop(); }

int WebsocketServer::Port() const { return impl_->port; }

std::shared_ptr<audio::RecognitionSessionManager> WebsocketServer::SessionManager() const { return impl_->sessions; }
std::shared_ptr<mcp::MCPSessionManager> WebsocketServer::McpManager() const { return impl_->mcp; }

void WebsocketServer::Stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  Impl& s = *impl_;
  s.sessions->StopAllSessions();
  if (s.mcp) s.mcp->StopAll("server stop");
  asio::post(s.accept_strand, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.accept_retry.cancel();
  });
  // Every connection is closed and has stopped what it started before anything goes away.
  s.state->CloseAllAndWait();
  s.work.reset();
  s.ioc.stop();
  for (auto& t : s.threads) t.join();
  s.state->requests->Stop();
}

Result<std::shared_ptr<WebsocketServer>> StartWebsocketServer(WebsocketServerOptions options) {
  auto impl = std::make_unique<WebsocketServer::Impl>();
  impl->sessions = std::make_shared<audio::RecognitionSessionManager>(options.provider, options.recognizers, audio::kSessionFormat);
  bool listening = false;
  for (int port = options.first_port; port <= options.last_port && !listening; ++port) {
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    impl->acceptor.open(endpoint.protocol(), ec);
    // Connections that this process closed and that linger in TIME_WAIT do not keep the port;
    // another listener on it still does.
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      impl->acceptor.close(ignored);
      continue;
    }
    impl->port = port;
    listening = true;
  }
  if (!listening) return Error("нет доступных портов для запуска websocket сервера");
  impl->mcp = std::make_shared<mcp::MCPSessionManager>();
  impl->state->origin_allowed = std::move(options.origin_allowed);
  impl->state->max_outgoing_bytes = options.max_outgoing_bytes;
  impl->state->requests = std::make_shared<TaskPool>();
  impl->state->dispatcher = std::make_shared<ActionDispatcher>(options.app_info, options.provider, impl->sessions, impl->mcp);
  Log().Info("Websocket сервер запущен на порту " + std::to_string(impl->port) + "\n");
  impl->work.emplace(impl->ioc.get_executor());
  impl->DoAccept();
  for (int i = 0; i < kIoThreads; ++i) {
    impl->threads.emplace_back([ioc = &impl->ioc] { ioc->run(); });
  }
  auto server = std::shared_ptr<WebsocketServer>(new WebsocketServer());
  server->impl_ = std::move(impl);
  return server;
}

Result<std::shared_ptr<WebsocketServer>> NewWebsocketServer(WebsocketServerOptions options) {
  static std::mutex mu;
  // Never destroyed: it serves until the process ends.
  static auto* the_server = new std::shared_ptr<WebsocketServer>();
  std::lock_guard lock(mu);
  if (*the_server) return *the_server;
  auto server = StartWebsocketServer(std::move(options));
  if (!server.ok()) return server.error();
  *the_server = *server;
  return *the_server;
}

}  // namespace kelvoran::local
