// MCP: tools/call round trip through session → proxy → stdio server, against
// calling the same server directly over its own stdio; and the time to start a
// session with two stdio servers. Needs the test servers (npm ci in native/tests/mcp-servers).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "mcp/backend_transport.hpp"
#include "mcp/mcp_session_manager.hpp"

namespace {

using namespace kelvoran;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kEverything =
    std::string(KELVORAN_SOURCE_DIR) + "/native/tests/mcp-servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Only the id differs between calls, so every sample in both echo benchmarks carries the same
// payload.
json EchoCall(int id) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
          {"params", {{"name", "echo"}, {"arguments", {{"message", "benchmark"}}}}}};
}

// Waits for answers by id.
class Answers {
 public:
  void Put(const std::string& message) {
    // With exceptions turned off, malformed text parses to a discarded value, which is_object()
    // rejects. Notifications have no id and are dropped by the same test.
    const auto j = json::parse(message, nullptr, false);
    if (!j.is_object() || !j.contains("id") || !j["id"].is_number_integer()) return;
    std::lock_guard lock(mu_);
    // Ids are never erased, so an answer that arrives before Wait is called is still found. For
    // the same reason an id must not be reused with one Answers object: Wait would return at once.
    got_[j["id"].get<int>()] = true;
    cv_.notify_all();
  }
  // Returns true as soon as the id is recorded, false after 30 seconds without it.
  bool Wait(int id) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return got_.count(id) > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, bool> got_;
};

// Sorts the caller's samples in place and picks by index: with 500 samples p50 is us[250] and p99
// is us[495].
void Report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The baseline for BM_SessionProxyEcho: one call in flight at a time, with process start and
// handshake kept outside the timed loop.
void BM_DirectStdioEcho(benchmark::State& state) {
  auto t = mcp::MakeStdioTransport(mcp::ProcessSpec{"node", {kEverything}, {}, "everything"});
  Answers answers;
  t->SetHandlers([&](std::string m) { answers.Put(m); }, [](const Error&) {});
  if (!t->Start().ok()) return state.SkipWithError("cannot start the server");
  (void)t->Send(json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                     {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                                 {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}}
                    .dump());
  // MCP wants the initialize answer before the initialized notification, which has no id and so
  // gets no answer to wait for.
  answers.Wait(0);
  (void)t->Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  std::vector<double> us;
  // Id 0 belongs to initialize.
  int id = 1;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    (void)t->Send(EchoCall(id).dump());
    answers.Wait(id++);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Report(state, us);
  // answers was declared after t and is destroyed first, so the transport is closed while the
  // object its handler refers to still exists.
  t->Close();
}
BENCHMARK(BM_DirectStdioEcho)->Iterations(500)->Unit(benchmark::kMicrosecond);

// Runs the same server script and calls as BM_DirectStdioEcho, so the gap between their
// percentiles is what the session and proxy add.
void BM_SessionProxyEcho(benchmark::State& state) {
  mcp::MCPSessionManager m;
  Answers answers;
  json options = {{"mcpServers", {{"everything", {{"command", "node"}, {"args", {kEverything}}}}}}};
  auto s = m.StartSession(&options, [&](const std::string&, const std::string& msg) { answers.Put(msg); });
  if (!s.ok()) return state.SkipWithError(s.error().Message().c_str());
  (void)m.Send(s->id, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  answers.Wait(0);
  std::vector<double> us;
  int id = 1;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    (void)m.Send(s->id, EchoCall(id).dump());
    answers.Wait(id++);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Report(state, us);
  (void)s->stop();
}
BENCHMARK(BM_SessionProxyEcho)->Iterations(500)->Unit(benchmark::kMicrosecond);

// A new manager per iteration makes each start a full one. The benchmark's own time also includes
// stop(); median_ms covers StartSession alone.
void BM_StartSessionWithTwoServers(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    mcp::MCPSessionManager m;
    json options = {{"mcpServers",
                     {{"one", {{"command", "node"}, {"args", {kEverything}}}},
                      {"two", {{"command", "node"}, {"args", {kEverything}}}}}}};
    const auto t0 = Clock::now();
    auto s = m.StartSession(&options, nullptr);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!s.ok()) return state.SkipWithError(s.error().Message().c_str());
    (void)s->stop();
  }
  std::sort(ms.begin(), ms.end());
  // With five iterations this is ms[2], the middle sample.
  state.counters["median_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_StartSessionWithTwoServers)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
