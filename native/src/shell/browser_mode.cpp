// The only translation unit of the shell that includes Asio and Beast.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "shell/browser_mode.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <deque>
#include <thread>
#include <vector>

#include "logger/kelvoran_logger.hpp"
#include "platform/random.hpp"

namespace kelvoran::shell {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using logger::Log;

namespace {

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The value of query parameter `name` in a request target, undecoded.
std::string QueryParam(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string_view PathOf(std::string_view target) {
  const auto end = target.find_first_of("?#");
  return target.substr(0, end);
}

class WsPage final : public PageConnection, public std::enable_shared_from_this<WsPage> {
 public:
  WsPage(websocket::stream<beast::tcp_stream> ws, asio::io_context& ioc) : ws_(std::move(ws)), ioc_(ioc) {}

  void Send(std::string message) override {
    asio::post(ioc_, [self = shared_from_this(), m = std::move(message)]() mutable {
      if (self->closed_) return;
      self->outbox_.push_back(std::move(m));
      if (!self->writing_) {
        self->writing_ = true;
        asio::co_spawn(self->ioc_, self->WriteLoop(), asio::detached);
      }
    });
  }

  asio::awaitable<void> WriteLoop() {
    auto self = shared_from_this();
    while (!outbox_.empty() && !closed_) {
      beast::error_code ec;
      ws_.text(true);
      co_await ws_.async_write(asio::buffer(outbox_.front()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        closed_ = true;
        break;
      }
      outbox_.pop_front();
    }
    outbox_.clear();
    writing_ = false;
  }

  websocket::stream<beast::tcp_stream>& Socket() { return ws_; }
  void MarkClosed() { closed_ = true; }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  asio::io_context& ioc_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

struct BrowserModeServer::Impl {
  const AssetSource& assets;
  Bridge& bridge;
  std::function<void()> on_page_connected;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::string secret;
  unsigned short port = 0;
  std::thread thread;
  std::vector<std::weak_ptr<WsPage>> pages;  // touched on the server thread, and by Stop once it has ended

  Impl(const AssetSource& a, Bridge& b, std::function<void()> f) : assets(a), bridge(b), on_page_connected(std::move(f)) {}

  bool OriginAllowed(std::string_view origin) const {
    if (origin.empty()) return true;  // not a browser: the secret alone decides
    const std::string p = std::to_string(port);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
  }

  template <typename Body>
  http::response<http::string_body> Plain(const http::request<Body>& req, http::status status, std::string body) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  asio::awaitable<void> RunBridge(beast::tcp_stream stream, http::request<http::string_body> req) {
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(16 * 1024 * 1024);
    beast::error_code ec;
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto page = std::make_shared<WsPage>(std::move(ws), ioc);
    std::erase_if(pages, [](const auto& w) { return w.expired(); });
    pages.push_back(page);
    bridge.AddPage(page);
    if (on_page_connected) on_page_connected();
    beast::flat_buffer buffer;
    for (;;) {
      co_await page->Socket().async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      const std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      bridge.HandleMessage(page, text);
    }
    page->MarkClosed();
    bridge.RemovePage(page.get());
  }

  asio::awaitable<void> Session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      stream.expires_after(std::chrono::seconds(60));
      beast::error_code ec;
      co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;

      if (websocket::is_upgrade(req)) {
        const std::string_view target = req.target();
        if (PathOf(target) != "/bridge") {
          co_await http::async_write(stream, Plain(req, http::status::not_found, "not found\n"),
                                     asio::redirect_error(asio::use_awaitable, ec));
          co_return;
        }
        const bool key_ok = ConstantTimeEquals(QueryParam(target, "key"), secret);
        const bool origin_ok = OriginAllowed(req[http::field::origin]);
        if (!key_ok || !origin_ok) {
          Log().Warning(std::string("Bridge connection refused: ") + (key_ok ? "foreign origin" : "missing or wrong key"));
          auto res = Plain(req, http::status::forbidden, "forbidden\n");
          res.keep_alive(false);
          co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
          co_return;
        }
        stream.expires_never();
        co_await RunBridge(std::move(stream), std::move(req));
        co_return;
      }

      if (req.method() != http::verb::get && req.method() != http::verb::head) {
        auto res = Plain(req, http::status::method_not_allowed, "method not allowed\n");
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !req.keep_alive()) co_return;
        continue;
      }
      const std::string_view path = PathOf(req.target());
      const auto file = path.find("..") == std::string_view::npos ? assets.Resolve(path) : std::nullopt;
      if (!file) {
        co_await http::async_write(stream, Plain(req, http::status::not_found, "not found\n"),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !req.keep_alive()) co_return;
        continue;
      }
      http::response<http::buffer_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, file->mime);
      res.set("X-Content-Type-Options", "nosniff");
      res.set(http::field::cache_control,
              file->path.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache");
      res.keep_alive(req.keep_alive());
      res.content_length(file->size);
      if (req.method() == http::verb::head) {
        res.body().data = nullptr;
        res.body().size = 0;
      } else {
        res.body().data = const_cast<unsigned char*>(file->data);
        res.body().size = file->size;
      }
      res.body().more = false;
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> Listen() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      asio::co_spawn(ioc, Session(std::move(socket)), asio::detached);
    }
  }
};

BrowserModeServer::BrowserModeServer(const AssetSource& assets, Bridge& bridge, std::function<void()> on_page_connected)
    : impl_(std::make_unique<Impl>(assets, bridge, std::move(on_page_connected))) {}

BrowserModeServer::~BrowserModeServer() { Stop(); }

Status BrowserModeServer::Start(unsigned short first_port, unsigned short last_port) {
  auto secret = platform::RandomHex(24);
  if (!secret.ok()) return Error::Wrap("browser mode: ", secret.error());
  impl_->secret = std::move(*secret);
  // The same port from one start to the next keeps the page's origin, and with it its local storage.
  beast::error_code ec;
  for (unsigned port = first_port; port <= last_port; ++port) {
    if (impl_->acceptor.is_open()) impl_->acceptor.close(ec);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    ec = {};
    impl_->acceptor.open(endpoint.protocol(), ec);
    // Connections of the previous start that linger in TIME_WAIT do not keep the port; a listener does.
    if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(endpoint, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    if (first_port == 0) break;
  }
  if (ec) {
    return Error("browser mode: cannot listen on 127.0.0.1 (ports " + std::to_string(first_port) + "–" +
                 std::to_string(last_port) + "): " + ec.message());
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->Listen(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
  return {};
}

void BrowserModeServer::Stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->ioc.stop();
  impl_->thread.join();
  // Pages still connected go now, while what they send through still exists:
  // whatever works for them hears that they have gone.
  for (const auto& w : impl_->pages) {
    if (auto page = w.lock()) impl_->bridge.RemovePage(page.get());
  }
  impl_->pages.clear();
}

unsigned short BrowserModeServer::Port() const { return impl_->port; }
const std::string& BrowserModeServer::Secret() const { return impl_->secret; }
std::string BrowserModeServer::PageAddress() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?key=" + impl_->secret;
}

}  // namespace kelvoran::shell
