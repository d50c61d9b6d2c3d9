// Browser mode's server: the page's files over HTTP, and the bridge over a
// WebSocket at /bridge, on the network server.
#include "shell/browser_mode.hpp"

#include "logger/kelvoran_logger.hpp"
#include "network/server.hpp"
#include "platform/random.hpp"

namespace kelvoran::shell {
using logger::Log;

namespace {

// Collects the differences of all bytes instead of stopping at the first, so for equal lengths the
// time taken does not tell how much of a guess matched. "ab" against "ac" leaves diff at 1, hence
// false.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The value of query parameter `name` in a request target, undecoded.
std::string QueryParam(std::string_view target, std::string_view name) {
  // For "/bridge?key=ab&x=1" and "key", the first pair is "key=ab", eq is 3 and "ab" is returned.
  // The first match wins. An absent parameter and one without a value both give an empty string.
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

// The result is a view into target, which must outlive it. Without "?" or "#", end is npos and the
// whole target is returned.
std::string_view PathOf(std::string_view target) {
  const auto end = target.find_first_of("?#");
  return target.substr(0, end);
}

// The nosniff header keeps browsers from guessing another content type for the text.
network::HttpResponse Plain(int status, std::string body) {
  auto r = network::PlainText(status, std::move(body));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// One page's bridge connection.
class BridgePage final : public PageConnection,
                         public network::WebSocketHandler,
                         public std::enable_shared_from_this<BridgePage> {
 public:
  // Both arguments are kept as references, so the bridge and the server's callback must outlive
  // the page.
  BridgePage(Bridge& bridge, const std::function<void()>& on_connected) : bridge_(bridge), on_connected_(on_connected) {}

  void Send(std::string message) override {
    // Before OnOpen there is no socket, and the message is dropped.
    if (socket_) socket_->Send(std::move(message));
  }

  void OnOpen(std::shared_ptr<network::WebSocketConnection> connection) override {
    socket_ = std::move(connection);
    // Once added, the page can get Send from other threads, and socket_ has no lock; it must
    // therefore be set first. The callback comes last, so events it emits already reach this page.
    bridge_.AddPage(shared_from_this());
    if (on_connected_) on_connected_();
  }
  void OnMessage(std::string message, std::function<void()> read_next) override {
    bridge_.HandleMessage(shared_from_this(), message);
    // The next message is requested only after this one is handled. Calls are merely queued by
    // then, but native listeners of an emitted event have run in full.
    read_next();
  }
  // The page-gone listeners run inside this call, while the object still exists.
  void OnClose(const network::CloseReason&) override { bridge_.RemovePage(this); }

 private:
  Bridge& bridge_;
  const std::function<void()>& on_connected_;
  std::shared_ptr<network::WebSocketConnection> socket_;  // set before the page is added, then kept
};

}  // namespace

struct BrowserModeServer::Impl {
  const AssetSource& assets;
  Bridge& bridge;
  std::function<void()> on_page_connected;
  std::string secret;
  unsigned short port = 0;
  // Declared last and so destroyed first, while the fields its request handler reads still exist.
  std::unique_ptr<network::Server> server;

  Impl(const AssetSource& a, Bridge& b, std::function<void()> f) : assets(a), bridge(b), on_page_connected(std::move(f)) {}

  bool OriginAllowed(std::string_view origin) const {
    if (origin.empty()) return true;  // not a browser: the secret alone decides
    const std::string p = std::to_string(port);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
  }

  network::HttpResponse Handle(const network::HttpRequest& req) {
    if (req.websocket_upgrade) {
      if (PathOf(req.target) != "/bridge") {
        auto res = Plain(404, "not found\n");
        res.keep_alive = false;
        return res;
      }
      // Both checks are evaluated before deciding; if both fail, the log names the key.
      const bool key_ok = ConstantTimeEquals(QueryParam(req.target, "key"), secret);
      const bool origin_ok = OriginAllowed(req.Header("origin"));
      if (!key_ok || !origin_ok) {
        Log().Warning(std::string("Bridge connection refused: ") + (key_ok ? "foreign origin" : "missing or wrong key"));
        auto res = Plain(403, "forbidden\n");
        res.keep_alive = false;
        return res;
      }
      network::HttpResponse accept;
      // Each accepted upgrade gets its own page object. It must be owned by a shared_ptr, because
      // OnOpen and OnMessage call shared_from_this.
      accept.websocket = std::make_shared<BridgePage>(bridge, on_page_connected);
      return accept;
    }
    if (req.method != "GET" && req.method != "HEAD") return Plain(405, "method not allowed\n");
    const std::string_view path = PathOf(req.target);
    // Any path containing ".." gets the 404 without reaching the asset source.
    const auto file = path.find("..") == std::string_view::npos ? assets.Resolve(path) : std::nullopt;
    if (!file) return Plain(404, "not found\n");
    network::HttpResponse res;
    res.content_type = std::string(file->mime);
    // Files under "/assets/" may be cached for 31536000 seconds (365 days) without asking again;
    // others, such as the index page, must be revalidated, so a new build's page is picked up. The
    // choice follows the resolved file's path, not the requested one.
    res.headers = {{"X-Content-Type-Options", "nosniff"},
                   {"Cache-Control", file->path.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache"}};
    // A view over the asset's own bytes, which must stay in place until the response is sent.
    res.static_body = std::string_view(reinterpret_cast<const char*>(file->data), file->size);
    res.head_only = req.method == "HEAD";
    return res;
  }
};

BrowserModeServer::BrowserModeServer(const AssetSource& assets, Bridge& bridge, std::function<void()> on_page_connected)
    : impl_(std::make_unique<Impl>(assets, bridge, std::move(on_page_connected))) {}

// Stops the server before impl_ is released, since its handler uses a raw pointer to Impl.
BrowserModeServer::~BrowserModeServer() { Stop(); }

Status BrowserModeServer::Start(unsigned short first_port, unsigned short last_port) {
  // Each Start draws a new secret, so page addresses from an earlier start no longer open the
  // bridge.
  auto secret = platform::RandomHex(24);
  if (!secret.ok()) return Error::Wrap("browser mode: ", secret.error());
  impl_->secret = std::move(*secret);
  network::ServerOptions o;
  o.host = "127.0.0.1";
  // The same port from one start to the next keeps the page's origin, and with it its local storage.
  o.first_port = first_port;
  o.last_port = last_port;
  o.threads = 1;
  o.idle_timeout = std::chrono::seconds(60);
  o.websocket.max_message_bytes = 16 * 1024 * 1024;
  o.websocket.idle_pings = true;
  o.failures = {"Browser mode: accept: ", "Browser mode: read: ", "Browser mode: write: ",
                "Browser mode: bridge handshake: "};
  impl_->server = std::make_unique<network::Server>(
      std::move(o), [impl = impl_.get()](network::HttpRequest req) { return impl->Handle(req); });
  auto port = impl_->server->Listen();
  if (!port.ok()) {
    // Dropping the server leaves Stop with nothing to do after a failed start.
    impl_->server.reset();
    return Error("browser mode: cannot listen on 127.0.0.1 (ports " + std::to_string(first_port) + "–" +
                 std::to_string(last_port) + "): " + port.error().Message());
  }
  // Stored between Listen and Run, because OriginAllowed compares against it as soon as requests
  // are handled.
  impl_->port = *port;
  impl_->server->Run();
  return {};
}

// Does nothing when no server was created. The server object is kept afterwards, so an explicit
// Stop followed by the destructor calls its Stop twice.
void BrowserModeServer::Stop() {
  // Pages still connected go first, while what they send through still exists:
  // whatever works for them hears that they have gone.
  if (impl_ && impl_->server) impl_->server->Stop();
}

// Reads 0 until Start has got a port.
unsigned short BrowserModeServer::Port() const { return impl_->port; }
const std::string& BrowserModeServer::Secret() const { return impl_->secret; }
std::string BrowserModeServer::PageAddress() const {
  // Contains the secret, so this address must stay out of the logs. It is complete only after a
  // successful Start.
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?key=" + impl_->secret;
}

}  // namespace kelvoran::shell
