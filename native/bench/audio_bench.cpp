// Capture on a private PulseAudio daemon: the latency a chunk gains between the
// device callback and a subscriber, and the CPU that capturing sessions cost.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/recognition_session_manager.hpp"
#include "audio/sound_server_audio_provider.hpp"
#include "support/pulse_rig.hpp"
#include "support/scripted_recognizer.hpp"

namespace {

using namespace kelvoran;
using Clock = std::chrono::steady_clock;

testing::PulseRig* g_rig = nullptr;
const std::string kMic = audio::DeviceIdFromBytes("rig_mic");

// Chunks of the virtual microphone, with `subscribers` readers on one stream.
// With a second argument of 1, another stream on the same device runs beside
// it whose only subscriber never reads (a stalled session).
void BM_CallbackToSubscriberLatency(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  const bool stalled_neighbour = state.range(1) != 0;
  std::vector<double> us;
  for (auto _ : state) {
    audio::SoundServerAudioProvider provider;
    std::stop_source stop;
    std::shared_ptr<audio::CaptureStream> neighbour;
    std::shared_ptr<audio::AudioQueue> never_read;
    if (stalled_neighbour) {
      neighbour = provider.GetAudioObservable(stop.get_token(), kMic, audio::kSessionFormat);
      never_read = neighbour->Subscribe();
      neighbour->Connect();
    }
    auto stream = provider.GetAudioObservable(stop.get_token(), kMic, audio::kSessionFormat);
    std::vector<std::jthread> readers;
    std::mutex mu;
    for (int i = 0; i < subscribers; ++i) {
      auto q = stream->Subscribe();
      readers.emplace_back([q, &us, &mu] {
        while (auto item = q->Pop()) {
          const double d = std::chrono::duration<double, std::micro>(Clock::now() - item->captured_at).count();
          std::lock_guard lock(mu);
          us.push_back(d);
        }
      });
    }
    stream->Connect();
    // 10 s of 20 ms fragments: some 500 chunks per subscriber, enough for a p99.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    stop.request_stop();
    readers.clear();
    neighbour.reset();
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["chunks"] = static_cast<double>(us.size());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p90_us"] = us[us.size() * 9 / 10];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["max_us"] = us.back();
  }
}
BENCHMARK(BM_CallbackToSubscriberLatency)
    ->ArgNames({"subscribers", "stalled_neighbour"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// `sessions` recognition sessions on the microphone, each with a reading recognizer and a WAV recording.
void BM_SessionCpu(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  constexpr double kSeconds = 10;
  double cpu = 0;
  for (auto _ : state) {
    audio::RecognitionSessionManager m(std::make_shared<audio::SoundServerAudioProvider>(), testing::ScriptedRecognizers());
    const double before = CpuSeconds();
    for (int i = 0; i < sessions; ++i) {
      const std::string file = "/tmp/kelvoran-bench-" + std::to_string(i) + ".wav";
      if (!m.StartSession("local", kMic, nullptr, nlohmann::json{{"file", file}}).ok()) state.SkipWithError("no session");
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    m.StopAllSessions();
    cpu = CpuSeconds() - before;
  }
  state.counters["cpu_s_per_audio_min"] = cpu / kSeconds * 60;
}
BENCHMARK(BM_SessionCpu)->Arg(0)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  testing::PulseRig rig;
  if (!rig.Running()) return 1;
  g_rig = &rig;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
