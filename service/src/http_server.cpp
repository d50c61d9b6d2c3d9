#include "http_server.hpp"

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http_util.hpp"

namespace kelvoran::service {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

namespace {

// Bytes a streamed answer may have queued for a slow client before the
// producer is told that the client has gone.
constexpr std::size_t kMaxQueuedStreamBytes = 8 * 1024 * 1024;

class Connection;

class Registry {
 public:
  void Add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex_);
    all_.emplace(c.get(), c);
  }
  void Remove(Connection* c) {
    std::lock_guard lock(mutex_);
    all_.erase(c);
  }
  // Once set, streamed answers no longer reach their connections (the
  // connections are being torn down with the context that runs them).
  std::atomic<bool> stopping{false};

  std::vector<std::shared_ptr<Connection>> Snapshot() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Connection>> out;
    for (auto& [ptr, weak] : all_) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> all_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const HttpServerOptions& options, const Handler& handler, Registry& registry)
      : stream_(std::move(socket)), options_(options), handler_(handler), registry_(registry) {}

  ~Connection() { registry_.Remove(this); }

  void Start() {
    beast::error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = endpoint.address().to_string();
    stream_.socket().set_option(tcp::no_delay(true), ec);
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
  }

  // From any thread: ends the connection.
  void Close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closed_ = true;
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close();
    });
  }

  // The streamed answer's side, reached from the producer's thread.
  void StreamWrite(std::string chunk) {
    net::post(stream_.get_executor(), [self = shared_from_this(), chunk = std::move(chunk)]() mutable {
      if (self->closed_ || self->stream_ended_) return;
      if (chunk.empty()) return;  // an empty chunk would end the body
      self->Queue(HexSize(chunk.size()) + "\r\n" + chunk + "\r\n");
    });
  }
  void StreamEnd() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->closed_ || self->stream_ended_) return;
      self->stream_ended_ = true;
      self->Queue("0\r\n\r\n");
    });
  }
  bool Gone() const {
    return registry_.stopping.load() || gone_.load(std::memory_order_relaxed) ||
           queued_bytes_.load() > kMaxQueuedStreamBytes;
  }
  net::any_io_executor Executor() { return stream_.get_executor(); }
  bool Stopping() const { return registry_.stopping.load(); }

 private:
  static std::string HexSize(std::size_t n) {
    std::ostringstream out;
    out << std::hex << n;
    return out.str();
  }

  void Read() {
    if (closed_) return;
    parser_.emplace();
    parser_->body_limit(options_.max_body);
    parser_->header_limit(16 * 1024);
    stream_.expires_after(options_.idle_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnRead(ec);
    });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == net::error::operation_aborted || ec == beast::error::timeout ||
        ec == net::error::connection_reset || ec == net::error::eof) {
      return Shutdown();
    }
    if (ec == http::error::body_limit) return SendError(413, "Payload Too Large");
    if (ec) return SendError(400, "Bad Request");

    auto message = parser_->release();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const auto q = request.target.find('?');
    request.path = PercentDecode(std::string_view(request.target).substr(0, q), /*plus_is_space=*/false);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& field : message) {
      request.headers.emplace_back(ToLowerAscii(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.peer = peer_;
    keep_alive_ = message.keep_alive();

    Response response;
    try {
      response = handler_(request);
    } catch (const std::exception&) {
      response = Response{500, "application/json; charset=utf-8", R"({"message":"Internal Server Error"})", {}, {}};
    }
    Send(std::move(response), message.version());
  }

  void SendError(int status, std::string_view text) {
    keep_alive_ = false;
    Response r;
    r.status = status;
    r.body = std::string(R"({"message":")") + std::string(text) + "\"}";
    Send(std::move(r), 11);
  }

  void Send(Response response, unsigned version) {
    http::response<http::empty_body> head{static_cast<http::status>(response.status), version};
    head.set(http::field::content_type, response.content_type);
    for (auto& [name, value] : response.headers) head.insert(name, value);
    head.keep_alive(keep_alive_);
    std::string bytes;
    if (response.stream) {
      head.chunked(true);
      bytes = HeadText(head);
      stream_ended_ = false;
      Queue(std::move(bytes));
      auto handle = std::make_shared<Handle>(shared_from_this());
      response.stream(std::move(handle));
    } else {
      head.content_length(response.body.size());
      bytes = HeadText(head);
      bytes += response.body;
      stream_ended_ = true;
      Queue(std::move(bytes));
    }
  }

  static std::string HeadText(const http::response<http::empty_body>& head) {
    std::ostringstream out;
    out << head.base();
    return out.str();
  }

  void Queue(std::string bytes) {
    queued_bytes_ += bytes.size();
    pending_.push_back(std::move(bytes));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (closed_) return;
    if (pending_.empty()) {
      writing_ = false;
      if (stream_ended_) {
        if (keep_alive_) return Read();
        return Shutdown();
      }
      return;  // a stream that goes on: wait for its next piece
    }
    writing_ = true;
    // Everything pending goes out in one write.
    auto batch = std::make_shared<std::string>();
    while (!pending_.empty()) {
      *batch += pending_.front();
      pending_.pop_front();
    }
    stream_.expires_after(options_.idle_timeout);
    net::async_write(stream_, net::buffer(*batch), [self = shared_from_this(), batch](beast::error_code ec, std::size_t n) {
      self->queued_bytes_ -= n;
      if (ec) {
        self->gone_ = true;
        self->closed_ = true;
        return;
      }
      self->WriteNext();
    });
  }

  void Shutdown() {
    gone_ = true;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  class Handle : public ResponseStream {
   public:
    explicit Handle(std::shared_ptr<Connection> c) : connection_(std::move(c)) {}
    ~Handle() override { End(); }
    bool Write(std::string chunk) override {
      if (ended_.load()) return false;
      if (connection_->Gone()) return false;
      connection_->StreamWrite(std::move(chunk));
      return true;
    }
    void End() override {
      if (ended_.exchange(true)) return;
      if (!connection_->Stopping()) connection_->StreamEnd();
    }
    net::any_io_executor Executor() override { return connection_->Executor(); }

   private:
    std::shared_ptr<Connection> connection_;
    std::atomic<bool> ended_{false};
  };

  beast::tcp_stream stream_;
  const HttpServerOptions& options_;
  const Handler& handler_;
  Registry& registry_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string peer_;
  bool keep_alive_ = false;
  bool stream_ended_ = true;
  bool writing_ = false;
  bool closed_ = false;
  std::atomic<bool> gone_{false};
  std::atomic<std::size_t> queued_bytes_{0};
  std::deque<std::string> pending_;
};

}  // namespace

struct HttpServer::State {
  HttpServerOptions options;
  Handler handler;
  Registry registry;  // outlives the connections, which leave it as the context destroys them
  net::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  bool running = false;

  void Accept() {
    acceptor->async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
      if (!ec) {
        auto c = std::make_shared<Connection>(std::move(socket), options, handler, registry);
        registry.Add(c);
        c->Start();
      }
      Accept();
    });
  }
};

HttpServer::HttpServer(HttpServerOptions options, Handler handler) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->handler = std::move(handler);
}

HttpServer::~HttpServer() { Stop(); }

Result<std::uint16_t> HttpServer::Bind() {
  beast::error_code ec;
  auto address = net::ip::make_address(state_->options.host, ec);
  if (ec) return Error("invalid listen address " + state_->options.host);
  tcp::endpoint endpoint{address, state_->options.port};
  auto& acceptor = state_->acceptor.emplace(state_->io);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error("cannot listen on " + state_->options.host + ":" + std::to_string(state_->options.port) + ": " +
                 ec.message());
  }
  return acceptor.local_endpoint().port();
}

void HttpServer::Run() {
  if (state_->running || !state_->acceptor || !state_->acceptor->is_open()) return;
  state_->Accept();
  state_->running = true;
  const unsigned n = std::max(1u, state_->options.threads);
  for (unsigned i = 0; i < n; ++i) state_->threads.emplace_back([this] { state_->io.run(); });
}

void HttpServer::Stop() {
  if (!state_ || !state_->running) return;
  state_->running = false;
  state_->registry.stopping = true;
  net::post(state_->io, [this] {
    beast::error_code ec;
    state_->acceptor->close(ec);
  });
  for (auto& c : state_->registry.Snapshot()) c->Close();
  // Give the closes a moment to run, then stop whatever is left (timers of paced streams).
  net::post(state_->io, [this] { state_->io.stop(); });
  for (auto& t : state_->threads) t.join();
  state_->threads.clear();
}

}  // namespace kelvoran::service
