// The only translation unit of the local service that includes Asio and Beast.
#include <utility>  // Boost 1.74's Asio uses std::exchange without including it

#include "local/websocket_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <set>
#include <thread>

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

class BeastConnection final : public WsConnection {
 public:
  explicit BeastConnection(tcp::socket socket) : ws_(std::move(socket)) {}

  Status WriteText(const std::string& text) override {
    std::lock_guard lock(mu_);
    if (closed_) return Error("websocket: close sent");
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    if (ec) return Error(ec.message());
    return {};
  }

  websocket::stream<tcp::socket>& Stream() { return ws_; }

  // Ends the connection from outside (Stop): the reading thread then fails its read.
  void Shutdown() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }
  void MarkClosed() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  websocket::stream<tcp::socket> ws_;
  std::mutex mu_;  // every write holds it
  bool closed_ = false;
};

}  // namespace

struct WebsocketServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::function<bool(std::string_view)> origin_allowed;
  std::shared_ptr<audio::RecognitionSessionManager> sessions;
  std::shared_ptr<mcp::MCPSessionManager> mcp;
  std::shared_ptr<ActionDispatcher> dispatcher;
  std::thread accept_thread;
  std::mutex mu;
  std::set<std::shared_ptr<BeastConnection>> connections;
  std::condition_variable idle;  // signalled when the last reading thread ends
  int active = 0;                // reading threads
  std::atomic<bool> stopping{false};

  void AcceptLoop() {
    Log().Info("Websocket сервер запущен на порту " + std::to_string(port) + "\n");
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      if (ec) {
        if (!stopping) Log().Error("Ошибка вебсокет сервера: " + ec.message());
        return;
      }
      {
        std::lock_guard lock(mu);
        ++active;
      }
      std::thread([this, s = std::move(socket)]() mutable {
        HandleConnection(std::move(s));
        std::lock_guard lock(mu);
        if (--active == 0) idle.notify_all();
      }).detach();
    }
  }

  void HandleConnection(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    if (req.target().substr(0, req.target().find('?')) != "/service") {
      http::response<http::string_body> res{http::status::not_found, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "404 page not found\n";
      res.prepare_payload();
      http::write(socket, res, ec);
      return;
    }
    const std::string origin(req[http::field::origin]);
    std::string refusal;
    if (!websocket::is_upgrade(req)) {
      refusal = "websocket: the client is not using the websocket protocol";
    } else if (!origin.empty() && !(origin_allowed && origin_allowed(origin))) {
      refusal = "websocket: request origin not allowed by Upgrader.CheckOrigin";
    }
    if (!refusal.empty()) {
      http::response<http::string_body> res{origin.empty() || !websocket::is_upgrade(req) ? http::status::bad_request
                                                                                          : http::status::forbidden,
                                            req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = (res.result() == http::status::forbidden ? std::string("Forbidden\n") : std::string("Bad Request\n"));
      res.prepare_payload();
      Log().Error("Ошибка апгрейда соединения: " + refusal);
      http::write(socket, res, ec);
      return;
    }

    auto conn = std::make_shared<BeastConnection>(std::move(socket));
    auto& ws = conn->Stream();
    ws.read_message_max(0);  // no size limit
    ws.accept(req, ec);
    if (ec) {
      Log().Error("Ошибка апгрейда соединения: " + ec.message());
      return;
    }
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      connections.insert(conn);
    }
    beast::flat_buffer message;
    for (;;) {
      ws.read(message, ec);
      if (ec) {
        Log().Error("Ошибка чтения сообщения: " + ec.message());
        break;
      }
      const std::string text = beast::buffers_to_string(message.data());
      message.consume(message.size());
      dispatcher->HandleMessage(conn, text);
    }
    conn->MarkClosed();
    conn->Shutdown();
    dispatcher->ConnectionClosed(conn.get());
    std::lock_guard lock(mu);
    connections.erase(conn);
  }
};

WebsocketServer::~WebsocketServer() { Stop(); }

int WebsocketServer::Port() const { return impl_->port; }

std::shared_ptr<audio::RecognitionSessionManager> WebsocketServer::SessionManager() const { return impl_->sessions; }
std::shared_ptr<mcp::MCPSessionManager> WebsocketServer::McpManager() const { return impl_->mcp; }

void WebsocketServer::Stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  impl_->sessions->StopAllSessions();
  if (impl_->mcp) impl_->mcp->StopAll("server stop");
  // Closing alone does not wake a thread blocked in accept on Linux; shutting the socket down does.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  std::unique_lock lock(impl_->mu);
  for (const auto& c : impl_->connections) c->Shutdown();
  // Reading threads end at their next read; one busy with a request finishes it first.
  impl_->idle.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->active == 0; });
}

Result<std::shared_ptr<WebsocketServer>> StartWebsocketServer(WebsocketServerOptions options) {
  auto impl = std::make_unique<WebsocketServer::Impl>();
  impl->sessions = std::make_shared<audio::RecognitionSessionManager>(options.provider, options.recognizers, audio::kSessionFormat);
  bool listening = false;
  for (int port = options.first_port; port <= options.last_port && !listening; ++port) {
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    impl->acceptor.open(endpoint.protocol(), ec);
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
  impl->origin_allowed = std::move(options.origin_allowed);
  impl->dispatcher = std::make_shared<ActionDispatcher>(options.app_info, options.provider, impl->sessions, impl->mcp);
  auto server = std::shared_ptr<WebsocketServer>(new WebsocketServer());
  server->impl_ = std::move(impl);
  WebsocketServer::Impl* raw = server->impl_.get();
  raw->accept_thread = std::thread([raw] { raw->AcceptLoop(); });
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
