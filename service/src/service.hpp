// The service: one HTTP listener for the sign-in host ("auth.<domain>") and
// the API host ("api.<domain>"), told apart by the Host header.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "http_server.hpp"
#include "logger/kelvoran_logger.hpp"
#include "request_pool.hpp"
#include "security.hpp"
#include "sign_in_throttle.hpp"
#include "storage.hpp"
#include "timers.hpp"
#include "upstream.hpp"

namespace kelvoran::service {

struct UpstreamModel {
  std::string url;    // an OpenAI-compatible base ("…/v1") or its chat completions address
  std::string model;  // the model name sent in its place
  std::string key;    // its API key, read from the key file
};

struct ServiceOptions {
  std::string listen_host = "127.0.0.1";
  std::uint16_t port = 8787;
  std::string base_domain;  // empty: "localhost:<port>"
  std::string scheme = "http";
  std::string client_id = "kelvoran_app";
  std::string client_secret;  // the build's own unless set
  std::string redirect_uri;   // "<scheme word>://exchangeToken/callback" unless set
  std::string payment_callback;  // "<scheme word>://payment/callback" unless set
  std::int64_t signup_balance = 60;  // minutes a new account starts with
  std::int64_t access_token_lifetime = 3600;  // seconds; the program refreshes it before it ends
  std::int64_t refresh_token_lifetime = 60 * 24 * 3600;
  std::chrono::milliseconds model_delta_gap{15};  // pace of the built-in model's stream
  PasswordCost password_cost = PasswordCost::kInteractive;
  unsigned threads = 2;         // I/O: reading and writing only
  unsigned workers = 8;         // the requests' work (database calls)
  std::size_t worker_queue = 1024;
  unsigned hashing_threads = 0;  // password checks; 0: half the processors, at least one
  std::size_t hashing_queue = 64;
  std::size_t max_connections = 0;  // 0: as many as the descriptor limit leaves room for
  // Proxies (a load balancer) whose X-Forwarded-For names the client; the
  // address of any other peer is its own.
  std::vector<std::string> trusted_proxies;
  std::optional<UpstreamModel> upstream;
  // The model store whose models (those with a kept archive) are offered at
  // /api/v1/models; empty: none.
  std::filesystem::path model_root;
  // A session without a sign of life (a keep-alive, a model call, a speech
  // stream) for this long is ended and charged up to its last one; the
  // program's keep-alive comes every 50 seconds.
  std::chrono::seconds session_idle_limit{180};
  std::chrono::milliseconds reap_interval{30000};  // how often idle sessions are looked for
  // Seconds since the epoch; tests move time on without waiting.
  std::function<std::int64_t()> clock;
};

// What the routes share.
struct Context {
  ServiceOptions options;
  std::shared_ptr<Storage> storage;
  logger::KelvoranLogger* log = nullptr;
  std::string signing_seed;  // the identity token's key, shared by every instance through the database
  std::string auth_host;     // "auth.<domain>", lower case
  std::string api_host;      // "api.<domain>"
  UpstreamClient* upstream_client = nullptr;
  SignInThrottle throttle;
  // A hash of no one's password: a sign-in for an unknown name checks against
  // it, so that it takes as long as one for a known name.
  std::string unknown_user_hash;

  std::int64_t Now() const;
  std::string AuthBase() const { return options.scheme + "://" + auth_host; }
  // The caller's address: the peer's, or the one a trusted proxy forwards.
  std::string ClientAddress(const Request& request) const;
};

class Service {
 public:
  Service(ServiceOptions options, std::shared_ptr<Storage> storage, logger::KelvoranLogger& log);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Listens and serves; answers the bound port (the base domain follows it when not set).
  Result<std::uint16_t> Start();
  void Stop();

  // One request, as the listener hands it over; answered through `reply`.
  void Handle(Request request, Reply reply);

  // Connections open now.
  std::size_t Connections() const;

  // Ends the sessions that have shown no sign of life for the idle limit,
  // charged up to their last one; answers how many. The service does it every
  // reap interval; any number of instances may do it at once.
  Result<std::int64_t> ReapIdleSessions();

 private:
  void Prune();
  // Runs a route on `pool`, or answers that the service is busy.
  void RunOn(RequestPool& pool, std::shared_ptr<const Request> request, Reply reply);
  // A sign-in: its turn from the throttle, then the password check on the hashing pool.
  void SignIn(std::shared_ptr<const Request> request, Reply reply);
  Response Route(const Request& request);

  Context context_;
  std::unique_ptr<UpstreamClient> upstream_;
  RequestPool workers_;
  RequestPool hashing_;
  Timers timers_;
  std::unique_ptr<HttpServer> server_;
  // Idle sessions are ended every reap interval; expired codes and tokens are
  // removed at start and every hour.
  std::thread pruner_;
  std::mutex prune_mutex_;
  std::condition_variable prune_wake_;
  bool stop_pruning_ = false;
};

// First start of a database: the public templates and the demo account. The
// demo account's password is answered once, when it was just made.
Status SeedTemplates(Storage& storage);
Result<std::optional<std::string>> EnsureDemoAccount(Storage& storage, PasswordCost cost);

}  // namespace kelvoran::service
