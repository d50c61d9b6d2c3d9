/*
 * Serves HTTP with blocking sockets: one thread accepts, and each connection gets a thread that
 * reads a single request, records it and runs the handler on it. The handler's answer is written
 * straight to the socket as HTTP/1.1 text, so each piece leaves when the handler sends it. The
 * lists that these threads share with the test are guarded by one mutex, and the destructor ends
 * the threads in a fixed order.
 */
#include <utility>  // Boost 1.74's Asio uses std::exchange without including it

#include "support/http_test_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>

namespace kelvoran::testing {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The first match wins when a field is repeated. The four-iterator form of equal also rejects
// names of different lengths.
std::string HttpTestRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (std::equal(n.begin(), n.end(), name.begin(), name.end(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

namespace {

// Borrows the socket from Serve, so a handler must not keep the exchange after it returns.
class Exchange final : public HttpExchange {
 public:
  Exchange(tcp::socket& socket, HttpTestRequest request) : socket_(socket), request_(std::move(request)) {}

  const HttpTestRequest& Request() const override { return request_; }

  void Head(int status, const HttpFields& fields) override {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)))) + "\r\n";
    for (const auto& [name, value] : fields) head += name + ": " + value + "\r\n";
    // Chunked coding needs no length up front, so the handler can go on without knowing the total.
    head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    Write(head);
  }

  void Chunk(std::string_view bytes) override {
    if (bytes.empty()) return;  // an empty chunk would end the body
    char size[32];
    // The size is in hexadecimal: 26 bytes are announced as "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    Write(std::string(size) + std::string(bytes) + "\r\n");
  }

  void End() override { Write("0\r\n\r\n"); }

  bool WaitForClientToLeave(std::chrono::milliseconds patience) override {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    char buf[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{socket_.native_handle(), POLLIN | POLLRDHUP, 0};
      // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
      // give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      // Bytes the client still sends are read and dropped, or poll would keep returning at once.
      // Zero means it closed its side; an error such as a reset also counts as leaving.
      const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
  }

 private:
  void Write(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);  // a client that left is the test's business
  }

  tcp::socket& socket_;
  HttpTestRequest request_;
};

}  // namespace

// The mutex guards sockets, connections and requests. The acceptor already listens once it is
// constructed, on a port the system picks, so clients can connect before the accepting thread
// runs.
struct HttpTestServer::Impl {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> stopping{false};
  std::thread accepting;
  mutable std::mutex mu;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> connections;
  std::vector<HttpTestRequest> requests;

  void Accept() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*socket, ec);
      // The destructor's wake-up connection ends here and is never served.
      if (ec || stopping) return;
      std::lock_guard lock(mu);
      sockets.push_back(socket);
      connections.emplace_back([this, socket] { Serve(*socket); });
    }
  }

  void Serve(tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    HttpTestRequest r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    {
      // Recorded before the handler runs, so a client that has its answer finds the request in
      // Requests(). The lock is released first because a handler may block for long.
      std::lock_guard lock(mu);
      requests.push_back(r);
    }
    Exchange exchange(socket, std::move(r));
    handler(exchange);
    // The list in Impl keeps the socket open after this thread ends, so the shutdown is what tells
    // the client that the connection is over.
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
};

HttpTestServer::HttpTestServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->accepting = std::thread([this] { impl_->Accept(); });
}

// The accepting thread is joined first, so that no connection is added after the sockets are shut
// down. The shutdown wakes threads blocked in a read or in WaitForClientToLeave. They are joined
// outside the lock, which Serve may still need. A handler waiting for something else holds the
// destructor up.
HttpTestServer::~HttpTestServer() {
  impl_->stopping = true;
  // A blocked accept does not wake when the acceptor is closed from here: a connection wakes it.
  boost::system::error_code ec;
  tcp::socket wake(impl_->io);
  wake.connect(impl_->acceptor.local_endpoint(), ec);
  impl_->accepting.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    connections.swap(impl_->connections);
  }
  for (auto& t : connections) t.join();
}

int HttpTestServer::Port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string HttpTestServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
}

std::vector<HttpTestRequest> HttpTestServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace kelvoran::testing
