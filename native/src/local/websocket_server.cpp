// The local service on the network server: the handshake's rules (the path,
// the origin) and the service's start and stop. Each connection is a
// ServiceConnection.
#include "local/websocket_server.hpp"

#include <atomic>
#include <mutex>

#include "core/task_pool.hpp"
#include "local/action_dispatcher.hpp"
#include "local/service_connection.hpp"
#include "logger/kelvoran_logger.hpp"
#include "network/server.hpp"

namespace kelvoran::local {
using logger::Log;

namespace {

// One thread does the service's I/O and answers what answers at once; what may
// wait goes to the request pool. A second I/O thread cost more in hand-overs
// than it gave: 36–49 µs of CPU a get_info instead of 27–29 µs, with 50 busy
// connections (scripts/bench/local-ws.mjs).
constexpr unsigned kIoThreads = 1;

network::HttpResponse Refuse(int status, std::string body) {
  auto r = network::PlainText(status, std::move(body));
  r.keep_alive = false;
  return r;
}

}  // namespace

struct WebsocketServer::Impl {
  std::function<bool(std::string_view)> origin_allowed;
  std::shared_ptr<audio::RecognitionSessionManager> sessions;
  std::shared_ptr<mcp::MCPSessionManager> mcp;
  std::shared_ptr<ModelDownloads> models;
  std::shared_ptr<ActionDispatcher> dispatcher;
  std::shared_ptr<TaskPool> requests;
  std::unique_ptr<network::Server> server;
  int port = 0;
  std::atomic<bool> stopping{false};

  // Only an upgrade to /service from no origin or an allowed one becomes a connection.
  network::HttpResponse Upgrade(const network::HttpRequest& req) const {
    const std::string_view target = req.target;
    if (target.substr(0, target.find('?')) != "/service") return Refuse(404, "404 page not found\n");
    if (!req.websocket_upgrade) {
      Log().Error("Ошибка апгрейда соединения: websocket: the client is not using the websocket protocol");
      return Refuse(400, "Bad Request\n");
    }
    const std::string_view origin = req.Header("origin");
    if (!origin.empty() && !(origin_allowed && origin_allowed(origin))) {
      Log().Error("Ошибка апгрейда соединения: websocket: request origin not allowed by Upgrader.CheckOrigin");
      return Refuse(403, "Forbidden\n");
    }
    network::HttpResponse accept;
    accept.websocket = std::make_shared<ServiceConnection>(dispatcher, requests);
    return accept;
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
  if (s.models) s.models->Stop();
  // Every connection is closed before anything goes away; what each started is
  // stopped on the request pool, which runs what was posted before it ends.
  s.server->Stop();
  s.requests->Stop();
}

Result<std::shared_ptr<WebsocketServer>> StartWebsocketServer(WebsocketServerOptions options) {
  auto impl = std::make_unique<WebsocketServer::Impl>();
  impl->sessions = std::make_shared<audio::RecognitionSessionManager>(options.provider, options.recognizers, audio::kSessionFormat);
  network::ServerOptions o;
  o.host = "127.0.0.1";
  o.first_port = options.first_port;
  o.last_port = options.last_port;
  o.threads = kIoThreads;
  o.websocket.max_outgoing_bytes = options.max_outgoing_bytes;  // no limit on what comes in, no time-outs, no pings
  o.failures = {"Ошибка вебсокет сервера: ", "Ошибка чтения сообщения: ", "Ошибка отправки ответа: ",
                "Ошибка апгрейда соединения: "};
  impl->server = std::make_unique<network::Server>(
      std::move(o), [s = impl.get()](network::HttpRequest req) { return s->Upgrade(req); });
  auto port = impl->server->Listen();
  if (!port.ok()) return Error("нет доступных портов для запуска websocket сервера");
  impl->port = *port;
  impl->mcp = std::make_shared<mcp::MCPSessionManager>();
  impl->origin_allowed = std::move(options.origin_allowed);
  impl->requests = std::make_shared<TaskPool>();
  impl->models = options.models;
  impl->dispatcher =
      std::make_shared<ActionDispatcher>(options.app_info, options.provider, impl->sessions, impl->mcp, impl->models);
  Log().Info("Websocket сервер запущен на порту " + std::to_string(impl->port) + "\n");
  impl->server->Run();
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
