/*
 * Runs the HTTP service from start to stop. Start prepares the keys, binds the port, fixes the
 * host names and only then serves, with a background thread that ends idle sessions and prunes
 * expired rows. Handle tells the sign-in host from the API host, wraps the reply with CORS and
 * logging, and passes the work on: sign-ins and sign-ups to the hashing pool, other requests to
 * the general one. Jobs on both pools go through Route and share one Context. Requests and replies
 * are held by shared pointers, since they outlive the call to Handle while they wait in queues and
 * timers.
 */
#include "service.hpp"

#include <algorithm>
#include <regex>

#include "deployment_config.hpp"
#include "http_util.hpp"
#include "platform/shared_library.hpp"
#include "routes.hpp"

namespace kelvoran::service {

std::int64_t Context::Now() const {
  if (options.clock) return options.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {
unsigned HashingThreads(const ServiceOptions& o) {
  if (o.hashing_threads > 0) return o.hashing_threads;
  // Integer division turns one processor into 0, which max lifts to 1; eight give 4.
  return std::max(1u, static_cast<unsigned>(platform::AvailableProcessors()) / 2);
}
}  // namespace

std::string Context::ClientAddress(const Request& request) const {
  // Any client can write the header, so it counts only when the connection itself comes from a
  // listed proxy. The peer must match the list's text exactly.
  if (std::find(options.trusted_proxies.begin(), options.trusted_proxies.end(), request.peer) ==
      options.trusted_proxies.end()) {
    return request.peer;
  }
  // The proxy appends the address it took the connection from: the last one is the one it vouches for.
  std::string_view forwarded = request.Header("x-forwarded-for");
  // From "a, b" this leaves " b", and the trimming below makes it "b". An empty rest falls back to
  // the peer.
  if (const auto comma = forwarded.rfind(','); comma != std::string_view::npos) forwarded.remove_prefix(comma + 1);
  while (!forwarded.empty() && forwarded.front() == ' ') forwarded.remove_prefix(1);
  while (!forwarded.empty() && forwarded.back() == ' ') forwarded.remove_suffix(1);
  return forwarded.empty() ? request.peer : std::string(forwarded);
}

Service::Service(ServiceOptions options, std::shared_ptr<Storage> storage, logger::KelvoranLogger& log)
    : upstream_(std::make_unique<UpstreamClient>(log)),
      workers_(options.workers, options.worker_queue),
      hashing_(HashingThreads(options), options.hashing_queue) {
  if (options.client_secret.empty()) options.client_secret = std::string(deployment::kClientSecret);
  const std::string word(deployment::kSchemeWord);
  if (options.redirect_uri.empty()) options.redirect_uri = word + "://exchangeToken/callback";
  if (options.payment_callback.empty()) options.payment_callback = word + "://payment/callback";
  // The pools above take their sizes from the parameter, so it is moved away only here, after the
  // defaults are filled in.
  context_.options = std::move(options);
  context_.storage = std::move(storage);
  context_.log = &log;
  context_.upstream_client = upstream_.get();
}

// The pruner uses the other members, and destroying a thread that is still joinable would end the
// process, so it is joined before they go.
Service::~Service() { Stop(); }

namespace {
// The host as compared: lower case, without the scheme's default port.
std::string CanonicalHost(std::string_view host, std::string_view scheme) {
  std::string h = ToLowerAscii(host);
  const std::string_view default_port = scheme == "https" ? ":443" : ":80";
  // Under https "Auth.X:443" becomes "auth.x", while "auth.x:8787" keeps its port: a base domain
  // served on another port has to name it.
  if (h.ends_with(default_port)) h.resize(h.size() - default_port.size());
  return h;
}

// The page's origins: the window's own scheme, and browser mode on loopback.
bool OriginAllowed(std::string_view origin) {
  // The whole origin must match, so a longer host that only begins with "localhost" does not.
  static const std::regex kLoopback(R"(^http://(127\.0\.0\.1|localhost)(:[0-9]{1,5})?$)");
  if (origin == "kelvoran-app://main") return true;
  return std::regex_match(origin.begin(), origin.end(), kLoopback);
}
}  // namespace

Result<std::uint16_t> Service::Start() {
  if (auto s = InitSecurity(); !s.ok()) return s.error();
  // The new seed is only a candidate: the one the storage answers is used, so instances on one
  // database sign with the same key.
  auto seed = context_.storage->GetOrPut("id_token_signing_seed", NewSigningSeed());
  if (!seed.ok()) return Error::Wrap("cannot read the signing key: ", seed.error());
  context_.signing_seed = *seed;
  // Hashed at the configured cost, since a check against it takes as long as the cost written in
  // the hash demands.
  auto unknown = HashPassword(RandomToken(16), context_.options.password_cost);
  if (!unknown.ok()) return unknown.error();
  context_.unknown_user_hash = *unknown;

  HttpServerOptions http;
  http.host = context_.options.listen_host;
  http.port = context_.options.port;
  http.threads = context_.options.threads;
  http.max_connections = context_.options.max_connections;
  server_ = std::make_unique<HttpServer>(http, [this](Request r, Reply reply) { Handle(std::move(r), std::move(reply)); });
  // The hosts are known before the first request is served: the port is
  // bound first, the threads that serve it start once the names are set.
  auto port = server_->Bind();
  if (!port.ok()) return port.error();
  std::string domain = context_.options.base_domain;
  // The name takes the port that was really bound: 8787 gives "localhost:8787" and the sign-in
  // host "auth.localhost:8787".
  if (domain.empty()) domain = "localhost:" + std::to_string(*port);
  context_.options.base_domain = domain;
  context_.auth_host = CanonicalHost("auth." + domain, context_.options.scheme);
  context_.api_host = CanonicalHost("api." + domain, context_.options.scheme);
  server_->Run();
  pruner_ = std::thread([this] {
    std::unique_lock lock(prune_mutex_);
    auto next_prune = std::chrono::steady_clock::now();
    do {
      // The lock is not held during the database work, so Stop can set the flag meanwhile;
      // wait_for tests the flag before it sleeps and ends the loop at once.
      lock.unlock();
      if (auto reaped = ReapIdleSessions(); !reaped.ok()) {
        context_.log->WithFields({{"error", reaped.error()}}).Warning("cannot end idle sessions");
      }
      // The first pass prunes too, as next_prune starts at now. Later ones prune on the first pass
      // after an hour: with the default 30 seconds between passes, about every 120th.
      if (std::chrono::steady_clock::now() >= next_prune) {
        Prune();
        next_prune = std::chrono::steady_clock::now() + std::chrono::hours(1);
      }
      lock.lock();
    } while (!prune_wake_.wait_for(lock, context_.options.reap_interval, [this] { return stop_pruning_; }));
  });
  return *port;
}

Result<std::int64_t> Service::ReapIdleSessions() {
  // At time 1000 with a limit of 180 seconds the cutoff is 820. It goes to the close as well as to
  // the search, so a session that came alive in between is left open.
  const auto cutoff = context_.Now() - context_.options.session_idle_limit.count();
  std::int64_t ended = 0;
  for (;;) {
    auto idle = context_.storage->IdleSessions(cutoff, 200);
    if (!idle.ok()) return idle.error();
    std::size_t closed_here = 0;
    for (const auto& id : *idle) {
      auto closed = context_.storage->CloseIdleSession(id, cutoff);
      if (!closed.ok()) return closed.error();
      if (!*closed) continue;  // alive again, or ended by another instance meanwhile
      ++closed_here;
      ++ended;
      context_.log->WithFields({{"session_id", id}, {"charged_minutes", (*closed)->charged_minutes}})
          .Info("session ended: no sign of life");
    }
    // A short batch is the last: 450 idle sessions come as 200, 200 and 50. A full batch in which
    // nothing was closed also ends the loop, which could otherwise read the same ids forever.
    if (idle->size() < 200 || closed_here == 0) return ended;
  }
}

void Service::Prune() {
  auto removed = context_.storage->PruneExpired(context_.Now());
  // A failure is only logged; the next attempt comes with the next hourly prune.
  if (!removed.ok()) {
    context_.log->WithFields({{"error", removed.error()}}).Warning("cannot remove expired codes and tokens");
  } else if (*removed > 0) {
    context_.log->WithFields({{"removed", *removed}}).Info("expired codes and tokens removed");
  }
}

void Service::Stop() {
  {
    // Set under the mutex, so the change cannot fall between the pruner's test of the flag and its
    // sleep, where the wake-up would be lost.
    std::lock_guard lock(prune_mutex_);
    stop_pruning_ = true;
  }
  prune_wake_.notify_all();
  // Not joinable when Start failed or never ran, or after an earlier Stop. The join waits for a
  // pass in progress.
  if (pruner_.joinable()) pruner_.join();
  // No new request first; then the work in hand ends (its answers go nowhere
  // once the connections are closed), then the transfers to the upstream.
  if (server_) server_->Stop();
  // Timers go before the hashing pool because a delayed sign-in posts to that pool when its timer
  // fires.
  timers_.Stop();
  hashing_.Stop();
  workers_.Stop();
  upstream_->Stop();
}

std::size_t Service::Connections() const { return server_ ? server_->Connections() : 0; }

namespace {

// A refusal for a caller the service has no room for now; the model route's in
// the error object its clients read.
Response Busy(const Request& request) {
  constexpr std::string_view kBusy = "Сервис перегружен. Попробуйте ещё раз через несколько секунд.";
  Response r = request.path.ends_with("/chat/completions") ? ModelRefusal(503, kBusy, "server_error")
                                                           : JsonMessage(503, kBusy);
  r.headers.emplace_back("Retry-After", "2");
  return r;
}

// Sign-in attempts check a password: they take their turn from the throttle
// and run on the hashing pool, apart from everything else.
bool IsSignIn(const Request& r) {
  // "/signup/" has 8 characters, so the search starts behind it: "/signup/x" is a match,
  // "/signup/x/y" is not.
  return r.method == "POST" && (r.path == "/login/oauth/authorize" ||
                                (r.path.starts_with("/signup/") && r.path.find('/', 8) == std::string::npos));
}

}  // namespace

Response Service::Route(const Request& request) {
  const std::string host = CanonicalHost(request.Header("host"), context_.options.scheme);
  try {
    // Handle has already refused unknown hosts, so whatever is not the sign-in host is the API.
    // The try covers the route itself, not a deferred answer, which RunOn starts after Route
    // returns.
    return host == context_.auth_host ? HandleAuth(context_, request) : HandleApi(context_, request);
  } catch (const std::exception& e) {
    context_.log->WithFields({{"error", e.what()}, {"path", request.path}}).Error("a request failed");
    return JsonMessage(500, "Internal Server Error");
  }
}

void Service::RunOn(RequestPool& pool, std::shared_ptr<const Request> request, Reply reply) {
  // Shared between the job and the refusal below: had the reply been moved into the job, nothing
  // would be left to answer with when the queue is full.
  auto shared = std::make_shared<Reply>(std::move(reply));
  const bool queued = pool.TryPost([this, request, shared] {
    Response r = Route(*request);
    if (r.deferred) {
      // The route will answer later by itself: it is handed the reply, and the pool's thread is
      // free once this call returns.
      auto deferred = std::move(r.deferred);
      deferred(std::move(*shared));
    } else {
      (*shared)(std::move(r));
    }
  });
  if (!queued) (*shared)(Busy(*request));
}

void Service::SignIn(std::shared_ptr<const Request> request, Reply reply) {
  // Sign-ups need the hashing pool but take no turn from the throttle.
  if (request->path != "/login/oauth/authorize") return RunOn(hashing_, std::move(request), std::move(reply));
  const auto login = FieldValue(ParseForm(request->body), "username").value_or("");
  const auto wait = context_.throttle.Admit(login, context_.ClientAddress(*request), SignInThrottle::Clock::now());
  if (!wait) {
    context_.log->WithFields({{"login", login}}).Warning("sign-in refused: too many attempts");
    return reply(TooManySignIns(*request));
  }
  if (wait->count() == 0) return RunOn(hashing_, std::move(request), std::move(reply));
  auto shared = std::make_shared<Reply>(std::move(reply));
  // The pause is spent on a timer, so waiting attempts hold no hashing thread. After five failures
  // for one login and address, an attempt 400 ms after the fifth one's turn waits 600 ms more. The
  // reply is moved out only when the timer fires, so it is still there for the refusal below.
  const bool timed = timers_.After(*wait, [this, request, shared]() mutable { RunOn(hashing_, request, std::move(*shared)); });
  if (!timed) (*shared)(Busy(*request));
}

void Service::Handle(Request incoming, Reply reply) {
  // Taken before any queue, so the logged time includes the throttle's pause and the wait for a
  // thread.
  const auto started = std::chrono::steady_clock::now();
  auto request = std::make_shared<const Request>(std::move(incoming));
  const std::string host = CanonicalHost(request->Header("host"), context_.options.scheme);
  const bool auth = host == context_.auth_host;
  const bool api = host == context_.api_host;
  // Every answer leaves through here: CORS for the page's origins, and one log line.
  Reply finish = [this, request, reply = std::move(reply), started, host, known = auth || api](Response response) {
    const auto origin = request->Header("origin");
    if (known && !origin.empty() && OriginAllowed(origin)) {
      response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
      // The answer differs by origin, so a cache must not reuse it for another one.
      response.headers.emplace_back("Vary", "Origin");
    }
    // The path only: queries carry codes and tokens.
    context_.log
        ->WithFields({{"method", request->method},
                      {"host", host},
                      {"path", request->path},
                      {"status", response.status},
                      {"ms", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count()}})
        .Info("request");
    reply(std::move(response));
  };
  if (!auth && !api) return finish(JsonMessage(404, "Not Found"));
  // A browser's preflight carries no credentials, so it is answered before any route could ask for
  // them; `finish` adds the allowed origin.
  if (request->method == "OPTIONS") {
    Response response;
    response.status = 204;
    response.content_type = "text/plain";
    response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    response.headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type, X-App-Version");
    response.headers.emplace_back("Access-Control-Max-Age", "600");
    return finish(std::move(response));
  }
  // `finish` keeps its own pointer to the request, so this one can be given away.
  if (auth && IsSignIn(*request)) return SignIn(std::move(request), std::move(finish));
  RunOn(workers_, std::move(request), std::move(finish));
}

}  // namespace kelvoran::service
