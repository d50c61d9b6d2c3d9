// The service under load: user/info from 50 keep-alive connections at once
// (SQLite and PostgreSQL), and the built-in model's stream (time to the first
// chunk, chunks per second). Clients and server share the machine's cores.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "service.hpp"
#include "support/private_postgres.hpp"
#include "support/temp_home.hpp"

namespace kelvoran::service {
namespace {

using Clock = std::chrono::steady_clock;

struct Running {
  testing::TempDir dir;
  std::unique_ptr<logger::KelvoranLogger> log;
  std::shared_ptr<Storage> storage;
  std::unique_ptr<Service> service;
  std::string api;
  std::string auth;
  std::string token;
  std::string session;
};

std::unique_ptr<Running> Start(const std::string& database, std::chrono::milliseconds gap = std::chrono::milliseconds(15),
                               const std::function<void(ServiceOptions&)>& configure = {}) {
  auto r = std::make_unique<Running>();
  if (!InitSecurity().ok()) return nullptr;
  logger::LoggerOptions lo;
  lo.directory = r->dir.Path();
  lo.to_stdout = false;
  lo.write_behind = true;
  r->log = std::make_unique<logger::KelvoranLogger>(lo);
  auto opened = OpenStorage(database.empty() ? "sqlite:" + (r->dir.Path() / "bench.db").string() : database);
  if (!opened.ok()) return nullptr;
  r->storage = std::move(*opened);
  auto id = r->storage->CreateUser({"bench", "Bench", "b@e.org", "x", 1000000});
  if (!id.ok() || !*id) return nullptr;
  r->token = "bench-token";
  if (!r->storage->StoreAccessToken(HashToken(r->token), {**id, "kelvoran_app", "openid", "bench"}, 4102444800).ok()) {
    return nullptr;
  }
  r->session = "bench-session";
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!r->storage->CreateSession({r->session, **id, "remote", now, 0, true, now}, HashToken("iam")).ok()) return nullptr;
  ServiceOptions o;
  o.port = 0;
  o.model_delta_gap = gap;
  if (configure) configure(o);
  r->service = std::make_unique<Service>(o, r->storage, *r->log);
  auto port = r->service->Start();
  if (!port.ok()) return nullptr;
  r->api = "http://api.localhost:" + std::to_string(*port) + "/api/v1";
  r->auth = "http://auth.localhost:" + std::to_string(*port);
  return r;
}

// Must report the full size: curl takes any smaller number as a write error and aborts the
// transfer.
std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// A client that keeps its connection between requests.
class Client {
 public:
  // With a body the request becomes a POST. curl does not copy POSTFIELDS, so *body must outlive
  // this client. The header list is not copied either, which is why it is a member freed in the
  // destructor.
  Client(const std::string& url, const std::string& token, const std::string* body = nullptr) : curl_(curl_easy_init()) {
    headers_ = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Discard);
    // Keeps curl from using signals, which is needed when handles run in several threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    if (body != nullptr) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  // True only for a completed transfer with status 200. The same handle is used for each call,
  // which lets curl reuse the open connection.
  bool Get() {
    long status = 0;
    return curl_easy_perform(curl_) == CURLE_OK && curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
           status == 200;
  }
  CURL* Handle() { return curl_; }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

// Sorts the caller's vector in place and picks the value at p * size. With 30000 samples and p =
// 0.99 that is index 29700; the min keeps p = 1 inside the vector.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Each iteration starts 50 threads with one client each and 200 requests per client. Latencies and
// wall time add up over the iterations, and the counters are computed once at the end.
void UserInfoAt50(benchmark::State& state, bool postgres) {
  std::string database;
  if (postgres) {
    auto url = testing::NewDatabaseUrl();
    if (!url.ok()) return state.SkipWithError(url.error().Message().c_str());
    database = *url;
  }
  auto running = Start(database);
  if (!running) return state.SkipWithError("the service did not start");
  constexpr int kClients = 50;
  constexpr int kPerClient = 200;
  std::vector<double> latencies;
  double seconds = 0;
  std::size_t failed = 0;
  for (auto _ : state) {
    // One vector for each thread, allocated up front, so the threads record their times without a
    // lock.
    std::vector<std::vector<double>> per(kClients);
    std::atomic<std::size_t> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        // Created inside the thread and the timed span, so each client's first request also pays
        // for opening the connection.
        Client client(running->api + "/user/info", running->token);
        per[c].reserve(kPerClient);
        for (int i = 0; i < kPerClient; ++i) {
          const auto t0 = Clock::now();
          // A failed request is counted, but its time still goes into the latencies, so read the
          // percentiles together with the "failed" counter.
          if (!client.Get()) ++failures;
          per[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& p : per) latencies.insert(latencies.end(), p.begin(), p.end());
    failed += failures;
  }
  // Total requests over summed wall time. Three iterations give 3 * 50 * 200 = 30000 requests; at
  // 2 s each that would be 30000 / 6 = 5000 per second.
  state.counters["requests_per_s"] = static_cast<double>(latencies.size()) / seconds;
  state.counters["p50_us"] = Percentile(latencies, 0.50);
  state.counters["p99_us"] = Percentile(latencies, 0.99);
  state.counters["failed"] = static_cast<double>(failed);
  running->service->Stop();
}

void BM_UserInfo50Sqlite(benchmark::State& state) { UserInfoAt50(state, false); }
void BM_UserInfo50Postgres(benchmark::State& state) { UserInfoAt50(state, true); }
// Real time is used because the work happens in other threads, which the main thread's CPU time
// would not show.
BENCHMARK(BM_UserInfo50Sqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UserInfo50Postgres)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One streamed answer at a time: time to the first chunk and chunks per
// second, at the shipped pace (15 ms between deltas) and unpaced.
struct StreamTimes {
  Clock::time_point start;
  Clock::time_point first;
  std::size_t chunks = 0;
};

// Counts the "data: " markers in each piece curl hands over, moving on by the marker's 6
// characters. In "data: a\n\ndata: b\n\n" they are found at 0 and 9, which makes two chunks.
std::size_t CountChunks(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<StreamTimes*>(user);
  std::string_view piece(data, size * n);
  // Overwritten until a marker has been counted, so a piece without one does not fix the time of
  // the first chunk.
  if (t->chunks == 0) t->first = Clock::now();
  for (std::size_t pos = 0; (pos = piece.find("data: ", pos)) != std::string_view::npos; pos += 6) ++t->chunks;
  return size * n;
}

void BM_BuiltinModelStream(benchmark::State& state) {
  const auto gap = std::chrono::milliseconds(state.range(0));
  auto running = Start("", gap);
  if (!running) return state.SkipWithError("the service did not start");
  const std::string body =
      R"({"stream":true,"messages":[{"role":"user","content":"Расскажи о себе подробно: кто ты, что умеешь и чем можешь помочь на собеседовании, во время звонка клиенту и на рабочей встрече."}]})";
  // One client for all iterations, so later answers can reuse its connection. The body is declared
  // before it and so outlives it.
  Client client(running->api + "/session/" + running->session + "/main/chat/completions", running->token, &body);
  std::vector<double> first;
  double chunks = 0, seconds = 0;
  for (auto _ : state) {
    StreamTimes t;
    // Replaces the Discard callback set by the constructor. The data pointer has to be set in each
    // iteration, because t is a new object every time.
    curl_easy_setopt(client.Handle(), CURLOPT_WRITEFUNCTION, CountChunks);
    curl_easy_setopt(client.Handle(), CURLOPT_WRITEDATA, &t);
    t.start = Clock::now();
    curl_easy_perform(client.Handle());
    const auto end = Clock::now();
    first.push_back(std::chrono::duration<double, std::micro>(t.first - t.start).count());
    chunks += static_cast<double>(t.chunks);
    seconds += std::chrono::duration<double>(end - t.start).count();
  }
  state.counters["first_chunk_p50_us"] = Percentile(first, 0.5);
  state.counters["first_chunk_p99_us"] = Percentile(first, 0.99);
  state.counters["chunks_per_answer"] = chunks / static_cast<double>(state.iterations());
  // The time runs from sending the request to the end of the answer, so the wait for the first
  // chunk lowers this rate.
  state.counters["chunks_per_s"] = chunks / seconds;
  running->service->Stop();
}
// The argument is the gap between deltas in milliseconds.
BENCHMARK(BM_BuiltinModelStream)->Arg(15)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// A sign-in attempt as a browser posts it, from `address` (the service trusts
// this client as its proxy, so each guess may come from an address of its own).
long SignInAttempt(const std::string& auth, const std::string& login, const std::string& address) {
  CURL* curl = curl_easy_init();
  const std::string url = auth + "/login/oauth/authorize";
  const std::string form =
      "client_id=kelvoran_app&response_type=code&scope=openid&state=s&redirect_uri=kelvoran%3A%2F%2FexchangeToken%2Fcallback"
      "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256&username=" + login +
      "&password=a-wrong-guess";
  curl_slist* headers = curl_slist_append(nullptr, ("X-Forwarded-For: " + address).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

std::unique_ptr<Running> StartWithRealPasswords() {
  return Start("", std::chrono::milliseconds(15), [](ServiceOptions& o) {
    o.password_cost = PasswordCost::kInteractive;
    o.trusted_proxies = {"127.0.0.1"};
  });
}

// 16 connections guess passwords as fast as the service answers them (each
// from a new address, at accounts that do not exist: no throttle holds them
// back, and each costs a full password check); meanwhile 4 clients of another
// user ask for user/info. The I/O threads never check a password, so the
// other user's answers do not wait for the guesses.
void BM_UserInfoWhileGuessing(benchmark::State& state) {
  auto running = StartWithRealPasswords();
  if (!running) return state.SkipWithError("the service did not start");
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> guesses{0}, busy{0};
  std::vector<std::thread> guessers;
  for (int g = 0; g < 16; ++g) {
    guessers.emplace_back([&, g] {
      for (int i = 0; !stop; ++i) {
        const auto status = SignInAttempt(running->auth, "nobody-" + std::to_string(g) + "-" + std::to_string(i),
                                          "10." + std::to_string(g) + "." + std::to_string(i / 250 % 250) + "." +
                                              std::to_string(i % 250));
        ++guesses;
        if (status == 503) ++busy;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the guesses are under way
  std::vector<double> latencies;
  double seconds = 0;
  std::size_t failed = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(4);
    std::atomic<std::size_t> failures{0};
    const auto start = Clock::now();
    const std::size_t guesses_before = guesses;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        // Five seconds of calls, one after another, as a page's keep-alives and lists would come.
        Client client(running->api + "/user/info", running->token);
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < until) {
          const auto t0 = Clock::now();
          if (!client.Get()) ++failures;
          per[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& t : clients) t.join();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    seconds += took;
    state.counters["guesses_per_s"] = static_cast<double>(guesses - guesses_before) / took;
    for (auto& p : per) latencies.insert(latencies.end(), p.begin(), p.end());
    failed += failures;
  }
  stop = true;
  for (auto& t : guessers) t.join();
  state.counters["info_p50_ms"] = Percentile(latencies, 0.50);
  state.counters["info_p99_ms"] = Percentile(latencies, 0.99);
  state.counters["info_max_ms"] = Percentile(latencies, 1.0);
  state.counters["info_failed"] = static_cast<double>(failed);
  state.counters["guesses_503"] = static_cast<double>(busy);
  running->service->Stop();
}
BENCHMARK(BM_UserInfoWhileGuessing)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A wrong password for an account that exists and for a name that does not:
// the same check either way, so the time tells nothing of which names exist.
void BM_WrongPasswordKnownAndUnknownName(benchmark::State& state) {
  auto running = StartWithRealPasswords();
  if (!running) return state.SkipWithError("the service did not start");
  // Ten accounts taken in turn: none meets the throttle in this run (it counts names, known or not).
  auto hash = HashPassword("the-right-one", PasswordCost::kInteractive);
  for (int a = 0; a < 10; ++a) {
    if (!hash.ok() || !running->storage->CreateUser({"known-" + std::to_string(a), "K", "k@e.org", *hash, 1}).ok()) {
      return state.SkipWithError("cannot add the accounts");
    }
  }
  std::vector<double> known, unknown;
  int n = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const auto t0 = Clock::now();
      SignInAttempt(running->auth, k == 0 ? "known-" + std::to_string(n % 10) : "unknown-" + std::to_string(n),
                    "10.9." + std::to_string(n / 250) + "." + std::to_string(n % 250));
      (k == 0 ? known : unknown).push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ++n;
    }
  }
  state.counters["known_p50_ms"] = Percentile(known, 0.5);
  state.counters["unknown_p50_ms"] = Percentile(unknown, 0.5);
  state.counters["known_p90_ms"] = Percentile(known, 0.9);
  state.counters["unknown_p90_ms"] = Percentile(unknown, 0.9);
  running->service->Stop();
}
BENCHMARK(BM_WrongPasswordKnownAndUnknownName)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

}  // namespace
}  // namespace kelvoran::service

int main(int argc, char** argv) {
  // The private PostgreSQL is started from the main thread (it ends with the thread that started it).
  auto pg = kelvoran::testing::SharedPostgres();
  // Only reported, not fatal: the SQLite and stream benchmarks do not need PostgreSQL, and
  // UserInfoAt50 skips itself when it gets no database address.
  if (!pg.ok()) std::fprintf(stderr, "PostgreSQL benchmarks will be skipped: %s\n", pg.error().Message().c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
