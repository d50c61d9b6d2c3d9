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

#include "core/result.hpp"
#include "core/task_pool.hpp"
#include "http_server.hpp"
#include "logger/kelvoran_logger.hpp"
#include "security.hpp"
#include "storage.hpp"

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
  std::int64_t access_token_lifetime = 7 * 24 * 3600;  // seconds
  std::int64_t refresh_token_lifetime = 60 * 24 * 3600;
  std::chrono::milliseconds model_delta_gap{15};  // pace of the built-in model's stream
  PasswordCost password_cost = PasswordCost::kInteractive;
  unsigned threads = 4;
  std::optional<UpstreamModel> upstream;
  // The model store whose models (those with a kept archive) are offered at
  // /api/v1/models; empty: none.
  std::filesystem::path model_root;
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
  TaskPool* upstream_pool = nullptr;
  std::atomic<bool> stopping{false};  // upstream transfers give up once it is set

  std::int64_t Now() const;
  std::string AuthBase() const { return options.scheme + "://" + auth_host; }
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

  // One request, as the listener hands it over.
  Response Handle(const Request& request);

 private:
  void Prune();

  Context context_;
  TaskPool upstream_pool_;
  std::unique_ptr<HttpServer> server_;
  // Expired codes and tokens are removed at start and every hour.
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
