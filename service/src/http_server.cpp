/*
 * Adapts the program's network server to the service's own Request and Response types. Bind
 * creates the network server and gives it a callback that turns each incoming message into a
 * Request, calls the handler, and converts the Response passed to the reply back to the network
 * form. Bind must succeed before Run has an effect; Stop ends serving.
 */
#include "http_server.hpp"

#include <exception>

#include "http_util.hpp"
#include "network/server.hpp"

namespace kelvoran::service {

// Names are compared exactly, so ask for "content-type", not "Content-Type". An absent header and
// an empty one look the same, and the view points into this Request, so it must not outlive it.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

namespace {

// The text goes into the JSON unescaped: pass only text without quotes, backslashes or control
// characters.
Response ErrorResponse(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.body = std::string(R"({"message":")") + std::string(text) + "\"}";
  return r;
}

network::HttpResponse ToNetwork(Response r) {
  network::HttpResponse out;
  out.status = r.status;
  out.content_type = std::move(r.content_type);
  out.headers = std::move(r.headers);
  out.body = std::move(r.body);
  out.stream = std::move(r.stream);
  out.file = std::move(r.file);
  out.head_only = r.head_only;
  return out;
}

}  // namespace

struct HttpServer::Impl {
  HttpServerOptions options;
  Handler handler;
  std::unique_ptr<network::Server> server;

  void Handle(network::HttpRequest message, network::HttpReply reply) {
    Request request;
    request.method = std::move(message.method);
    request.target = std::move(message.target);
    const auto q = request.target.find('?');
    // Split before decoding, so an encoded question mark stays in the path: "/a%3Fb?x=1" gives
    // path "/a?b" and query "x=1". Without a '?', q is npos and the whole target is the path.
    request.path = PercentDecode(std::string_view(request.target).substr(0, q), /*plus_is_space=*/false);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    request.headers = std::move(message.headers);
    request.body = std::move(message.body);
    request.peer = std::move(message.peer);
    try {
      handler(std::move(request), [reply = std::move(reply)](Response r) mutable { reply(ToNetwork(std::move(r))); });
    } catch (const std::exception&) {
      // The reply was not given (it is given once, and not by a handler that throws).
    }
  }
};

HttpServer::HttpServer(HttpServerOptions options, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
}

HttpServer::~HttpServer() { Stop(); }

Result<std::uint16_t> HttpServer::Bind() {
  const HttpServerOptions& o = impl_->options;
  network::ServerOptions n;
  n.host = o.host;
  n.first_port = o.port;
  n.last_port = o.port;
  n.threads = o.threads;
  n.max_body = o.max_body;
  n.max_header = 16 * 1024;
  n.idle_timeout = o.idle_timeout;
  n.max_connections = o.max_connections;
  n.failures = {"HTTP server: accept: ", "HTTP server: read: ", "HTTP server: write: ", "HTTP server: upgrade: "};
  n.bad_request = [](network::RequestError e) -> std::optional<network::HttpResponse> {
    return ToNetwork(e == network::RequestError::kTooLarge ? ErrorResponse(413, "Payload Too Large")
                                                           : ErrorResponse(400, "Bad Request"));
  };
  // The callback holds a plain pointer to Impl, which owns the server; the destructor therefore
  // calls Stop before Impl is destroyed.
  impl_->server = std::make_unique<network::Server>(
      std::move(n), network::AsyncHttpHandler([impl = impl_.get()](network::HttpRequest r, network::HttpReply reply) {
        impl->Handle(std::move(r), std::move(reply));
      }));
  auto port = impl_->server->Listen();
  if (!port.ok()) {
    // With no server left after a failed bind, Run and Stop do nothing and Connections answers 0.
    impl_->server.reset();
    if (!port.error().Code()) return port.error();  // the host is not an address
    return Error("cannot listen on " + o.host + ":" + std::to_string(o.port) + ": " + port.error().Message());
  }
  return *port;
}

void HttpServer::Run() {
  if (impl_->server) impl_->server->Run();
}

void HttpServer::Stop() {
  // The server object is kept, so the destructor calls its Stop again after an explicit Stop.
  if (impl_ && impl_->server) impl_->server->Stop();
}

std::size_t HttpServer::Connections() const { return impl_->server ? impl_->server->Connections() : 0; }

}  // namespace kelvoran::service
