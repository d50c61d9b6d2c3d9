// The local WebSocket service from a loopback client: "get_info" round trips with
// 1 and 50 connections, callback throughput from 20 sessions, and the memory of
// the process with 50 idle connections.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "local/websocket_server.hpp"
#include "support/scripted_recognizer.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace kelvoran;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// A provider without devices: sessions get an empty stream; the scripted recognizer produces the callbacks.
class NoDevices final : public audio::AudioProvider {
 public:
  Result<std::vector<audio::DeviceDispInfo>> GetAllInputDevices() override { return std::vector<audio::DeviceDispInfo>{}; }
  Result<std::vector<audio::DeviceDispInfo>> GetAllLoopbackDevices() override { return std::vector<audio::DeviceDispInfo>{}; }
  std::shared_ptr<audio::CaptureStream> GetAudioObservable(std::stop_token, const std::string&, audio::CaptureFormat) override {
    return std::make_shared<audio::CaptureStream>(std::make_shared<audio::AudioQueue>(1));
  }
  Result<audio::DeviceDispInfo> GetDefaultInputDevice() override { return Error(audio::kDefaultDeviceNotFound); }
  Result<audio::DeviceDispInfo> GetDefaultLoopbackDevice() override { return Error(audio::kDefaultDeviceNotFound); }
  Result<audio::DeviceDispInfo> GetDeviceByID(std::uint32_t, const std::string&) override { return Error(audio::kDeviceNotFound); }
  Result<std::vector<audio::CaptureFormat>> GetDeviceDataFormats(std::uint32_t, const std::string&) override {
    return Error(audio::kDeviceNotFound);
  }
};

std::shared_ptr<local::WebsocketServer> Server(std::size_t results_per_session = 0) {
  local::WebsocketServerOptions o;
  o.provider = std::make_shared<NoDevices>();
  o.recognizers = [results_per_session](const std::string&, std::shared_ptr<audio::CaptureStream> s,
                                        const json&) -> Result<std::unique_ptr<audio::Recognizer>> {
    std::vector<audio::RecognitionResult> script(results_per_session, audio::RecognitionResult::MakePartial("слово за словом"));
    return std::unique_ptr<audio::Recognizer>(std::make_unique<testing::ScriptedRecognizer>(std::move(s), script));
  };
  return *local::StartWebsocketServer(o);
}

void Report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_GetInfoRoundTrip(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  auto server = Server();
  std::vector<std::unique_ptr<testing::WsClient>> clients;
  for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<testing::WsClient>(server->Port()));
  const std::string request = R"({"action":"get_info","actionKey":"b"})";
  std::vector<double> us;
  for (auto _ : state) {
    // All connections ask at once; each round trip is timed on its own connection.
    std::vector<std::thread> threads;
    std::vector<double> round(connections);
    for (int i = 0; i < connections; ++i) {
      threads.emplace_back([&, i] {
        const auto t0 = Clock::now();
        clients[i]->SendText(request);
        clients[i]->ReadRaw();
        round[i] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      });
    }
    for (auto& t : threads) t.join();
    us.insert(us.end(), round.begin(), round.end());
  }
  Report(state, us);
}
BENCHMARK(BM_GetInfoRoundTrip)->Arg(1)->Arg(50)->Iterations(400)->UseRealTime();

void BM_CallbackThroughput(benchmark::State& state) {
  constexpr int kSessions = 20, kResults = 2000;
  double per_second = 0;
  for (auto _ : state) {
    auto server = Server(kResults);
    testing::WsClient c(server->Port());
    const auto t0 = Clock::now();
    for (int i = 0; i < kSessions; ++i) {
      c.Send(json{{"action", "recognition.start_session"}, {"actionKey", std::to_string(i)},
                  {"data", {{"recognizer", "local"}, {"device", "00"}, {"options", json::object()}}}});
    }
    int callbacks = 0;
    while (callbacks < kSessions * kResults) {
      auto m = c.ReadRaw(std::chrono::seconds(10));
      if (!m) break;
      if (m->find("session_callback") != std::string::npos) ++callbacks;
    }
    per_second = callbacks / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["messages_per_s"] = per_second;
}
BENCHMARK(BM_CallbackThroughput)->Iterations(1)->Unit(benchmark::kMillisecond);

long RssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_IdleConnectionsMemory(benchmark::State& state) {
  for (auto _ : state) {
    auto server = Server();
    const long before = RssKb();
    std::vector<std::unique_ptr<testing::WsClient>> clients;
    for (int i = 0; i < 50; ++i) clients.push_back(std::make_unique<testing::WsClient>(server->Port()));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["rss_mb_with_50"] = RssKb() / 1024.0;
    state.counters["added_kb_per_connection"] = (RssKb() - before) / 50.0;  // both ends live in this process
  }
}
BENCHMARK(BM_IdleConnectionsMemory)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
