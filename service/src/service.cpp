/*
 * Turns the options into a running HTTP service. The constructor fills in missing options, Start
 * settles the signing key, the port and the two host names before requests are served, and Handle
 * picks the routes by host, adds the cross-origin headers and logs the outcome. The routes share
 * one Context, and a background thread removes expired rows from its storage. Stop ends that
 * thread, the server and the upstream pool in turn, and the destructor calls it.
 */
#include "service.hpp"

#include <regex>

#include "deployment_config.hpp"
#include "http_util.hpp"
#include "routes.hpp"

namespace kelvoran::service {

std::int64_t Context::Now() const {
  if (options.clock) return options.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Service::Service(ServiceOptions options, std::shared_ptr<Storage> storage, logger::KelvoranLogger& log)
    : upstream_pool_(0, std::chrono::seconds(30), 64) {
  if (options.client_secret.empty()) options.client_secret = std::string(deployment::kClientSecret);
  const std::string word(deployment::kSchemeWord);
  if (options.redirect_uri.empty()) options.redirect_uri = word + "://exchangeToken/callback";
  if (options.payment_callback.empty()) options.payment_callback = word + "://payment/callback";
  context_.options = std::move(options);
  context_.storage = std::move(storage);
  context_.log = &log;
  context_.upstream_pool = &upstream_pool_;
}

Service::~Service() { Stop(); }

namespace {
// The host as compared: lower case, without the scheme's default port.
std::string CanonicalHost(std::string_view host, std::string_view scheme) {
  std::string h = ToLowerAscii(host);
  const std::string_view default_port = scheme == "https" ? ":443" : ":80";
  // With https, "API.Example.com:443" becomes "api.example.com", while "localhost:8787" keeps its
  // port. The configured names and the Host header both pass through here, so they compare equal
  // however the client wrote them.
  if (h.ends_with(default_port)) h.resize(h.size() - default_port.size());
  return h;
}

// The page's origins: the window's own scheme, and browser mode on loopback.
bool OriginAllowed(std::string_view origin) {
  static const std::regex kLoopback(R"(^http://(127\.0\.0\.1|localhost)(:[0-9]{1,5})?$)");
  if (origin == "kelvoran-app://main") return true;
  return std::regex_match(origin.begin(), origin.end(), kLoopback);
}
}  // namespace

Result<std::uint16_t> Service::Start() {
  if (auto s = InitSecurity(); !s.ok()) return s.error();
  // A fresh seed is offered at each start, but the one that storage answers is used, so instances
  // on one database sign alike. InitSecurity must come first, since the seed is drawn from the
  // library's random source.
  auto seed = context_.storage->GetOrPut("id_token_signing_seed", NewSigningSeed());
  if (!seed.ok()) return Error::Wrap("cannot read the signing key: ", seed.error());
  context_.signing_seed = *seed;

  HttpServerOptions http;
  http.host = context_.options.listen_host;
  http.port = context_.options.port;
  http.threads = context_.options.threads;
  server_ = std::make_unique<HttpServer>(http, [this](const Request& r) { return Handle(r); });
  // The hosts are known before the first request is served: the port is
  // bound first, the threads that serve it start once the names are set.
  auto port = server_->Bind();
  if (!port.ok()) return port.error();
  std::string domain = context_.options.base_domain;
  // The bound port is used, not the configured one, which may be 0. Port 8787 gives
  // "auth.localhost:8787" and "api.localhost:8787".
  if (domain.empty()) domain = "localhost:" + std::to_string(*port);
  context_.options.base_domain = domain;
  context_.auth_host = CanonicalHost("auth." + domain, context_.options.scheme);
  context_.api_host = CanonicalHost("api." + domain, context_.options.scheme);
  server_->Run();
  pruner_ = std::thread([this] {
    std::unique_lock lock(prune_mutex_);
    // The first pass runs at once. The lock is released during Prune so that Stop can set its flag
    // meanwhile. The wait answers false after an hour, which starts another pass, and true once
    // stop_pruning_ is set, which ends the thread.
    do {
      lock.unlock();
      Prune();
      lock.lock();
    } while (!prune_wake_.wait_for(lock, std::chrono::hours(1), [this] { return stop_pruning_; }));
  });
  return *port;
}

void Service::Prune() {
  auto removed = context_.storage->PruneExpired(context_.Now());
  // A failure is only logged; the thread goes on and tries again at the next pass.
  if (!removed.ok()) {
    context_.log->WithFields({{"error", removed.error()}}).Warning("cannot remove expired codes and tokens");
  } else if (*removed > 0) {
    context_.log->WithFields({{"removed", *removed}}).Info("expired codes and tokens removed");
  }
}

void Service::Stop() {
  // Raised before anything is waited for, so that running transfers can begin to give up.
  context_.stopping = true;
  {
    // Setting the flag under the mutex keeps the pruner from missing the wake-up between its check
    // and its sleep, which could hold the join for an hour.
    std::lock_guard lock(prune_mutex_);
    stop_pruning_ = true;
  }
  prune_wake_.notify_all();
  // A Stop before Start, or a second one from the destructor, finds no thread to join.
  if (pruner_.joinable()) pruner_.join();
  if (server_) server_->Stop();
  upstream_pool_.Stop();
}

Response Service::Handle(const Request& request) {
  const auto started = std::chrono::steady_clock::now();
  const std::string host = CanonicalHost(request.Header("host"), context_.options.scheme);
  Response response;
  const bool auth = host == context_.auth_host;
  const bool api = host == context_.api_host;
  if (!auth && !api) {
    response = JsonMessage(404, "Not Found");
  } else if (request.method == "OPTIONS") {
    // A preflight request is answered here for both hosts and does not reach the routes. Browsers
    // may keep the answer for 600 seconds.
    response.status = 204;
    response.content_type = "text/plain";
    response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    response.headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type, X-App-Version");
    response.headers.emplace_back("Access-Control-Max-Age", "600");
  } else {
    response = auth ? HandleAuth(context_, request) : HandleApi(context_, request);
  }
  const auto origin = request.Header("origin");
  // Added after routing, so refusals carry the header too and the page can read them. The origin
  // is echoed, hence Vary, which keeps a cache from serving one origin's answer to another.
  if ((auth || api) && !origin.empty() && OriginAllowed(origin)) {
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    response.headers.emplace_back("Vary", "Origin");
  }
  // The path only: queries carry codes and tokens.
  context_.log->WithFields({{"method", request.method},
                            {"host", host},
                            {"path", request.path},
                            {"status", response.status},
                            {"ms", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count()}})
      .Info("request");
  return response;
}

}  // namespace kelvoran::service
