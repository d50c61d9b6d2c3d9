// The on-device recognizer with the synthetic model (scripts/rig/sherpa-model):
// the real-time factor of the whole path (capture stream -> recognizer ->
// result queue) against the toolkit decoding the same chunks directly, and the
// memory that the shared recognizer and each further session add.
//
// The bare synthetic model's encoder costs next to nothing, so the toolkit's own
// work is mostly feature extraction: the worst case for the path's share. The
// real-time factor is also measured with the model's "--work 24" variant, whose
// encoder costs about what a small real streaming model does (direct RTF ~0.05).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "audio/local_recognizer.hpp"
#include "logger/kelvoran_logger.hpp"
#include "support/test_model.hpp"

namespace {

using namespace kelvoran;
using Clock = std::chrono::steady_clock;
using kelvoran::testing::Join;
using kelvoran::testing::Noise;
using kelvoran::testing::Quiet;

const nlohmann::json kRussian = {{"languages", {"ru-RU"}}};
constexpr double kAudioSeconds = 60.0;

// A minute of speech-like bursts in 20 ms chunks.
const std::vector<std::vector<std::uint8_t>>& Chunks() {
  static const auto chunks = [] {
    std::vector<std::uint8_t> audio;
    for (int i = 0; audio.size() < kAudioSeconds * 32000; ++i) audio = Join({std::move(audio), Noise(0.4, i), Quiet(1.1)});
    audio.resize(static_cast<std::size_t>(kAudioSeconds * 32000));
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t at = 0; at < audio.size(); at += 640) out.emplace_back(audio.begin() + at, audio.begin() + at + 640);
    return out;
  }();
  return chunks;
}

double ResidentMB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Waits for the decoding worker's last log line.
class LoopEnd {
 public:
  LoopEnd()
      : handle_(logger::Log().Observe([this](std::string_view line) {
          if (line.find("MainLoop stopped") == std::string_view::npos) return;
          std::lock_guard lock(mu_);
          ++ended_;
          cv_.notify_all();
        })) {}
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
  logger::KelvoranLogger::ObserverHandle handle_;
};

// Seconds the toolkit takes for the chunks, fed and decoded as the recognizer's loop does.
double DirectSeconds(const audio::sherpa::Api* api, const audio::sherpa::Recognizer* recognizer) {
  const audio::sherpa::Stream* stream = api->CreateOnlineStream(recognizer);
  const auto start = Clock::now();
  std::size_t phrases = 0;
  for (const auto& chunk : Chunks()) {
    const auto samples = audio::LocalRecognizer::Samples(chunk);
    api->OnlineStreamAcceptWaveform(stream, 16000, samples.data(), static_cast<std::int32_t>(samples.size()));
    while (api->IsOnlineStreamReady(recognizer, stream) != 0) api->DecodeOnlineStream(recognizer, stream);
    benchmark::DoNotOptimize(api->CurrentText(recognizer, stream));
    if (api->OnlineStreamIsEndpoint(recognizer, stream) != 0) {
      ++phrases;
      api->OnlineStreamReset(recognizer, stream);
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  benchmark::DoNotOptimize(phrases);
  api->DestroyOnlineStream(stream);
  return s;
}

// Seconds from the first chunk on the capture stream's source to the decoding
// worker's end, with a reader draining the result queue.
double PathSeconds(audio::LocalToolkit& toolkit) {
  auto source = std::make_shared<audio::AudioQueue>(audio::CaptureStream::kSourceCapacity);
  auto stream = std::make_shared<audio::CaptureStream>(source);
  auto r = audio::LocalRecognizer::New(stream, kRussian, toolkit);
  if (!r.ok()) return -1;
  std::jthread reader([q = (*r)->ResultChan()] {
    while (q->Pop()) {
    }
  });
  LoopEnd end;
  (*r)->Start();
  stream->Connect();
  const auto start = Clock::now();
  for (const auto& chunk : Chunks()) source->Push(audio::AudioItem::Chunk(chunk));
  source->Close();
  end.Wait();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  (*r)->Stop();
  return s;
}

// Runs first: the shared recognizer is created once per process.
void BM_Memory(benchmark::State& state) {
  for (auto _ : state) {
    const double before = ResidentMB();
    std::vector<std::unique_ptr<audio::Recognizer>> sessions;
    std::vector<std::shared_ptr<audio::AudioQueue>> sources;
    const auto open = [&] {
      auto source = std::make_shared<audio::AudioQueue>(audio::CaptureStream::kSourceCapacity);
      auto stream = std::make_shared<audio::CaptureStream>(source);
      auto r = audio::LocalRecognizer::New(stream, kRussian);
      if (!r.ok()) return false;
      LoopEnd end;
      (*r)->Start();
      stream->Connect();
      // Ten seconds of audio through it, so its buffers have grown to their working size.
      for (std::size_t i = 0; i < 500; ++i) source->Push(audio::AudioItem::Chunk(Chunks()[i]));
      source->Close();
      end.Wait();
      sessions.push_back(std::move(*r));
      return true;
    };
    if (!open()) {
      state.SkipWithError("no recognizer");
      return;
    }
    const double first = ResidentMB();
    constexpr int kMore = 8;
    for (int i = 0; i < kMore; ++i) open();
    const double more = ResidentMB();
    state.counters["rss_before_MB"] = before;
    state.counters["shared_recognizer_MB"] = first - before;
    state.counters["per_session_KB"] = (more - first) * 1024.0 / kMore;
    for (auto& s : sessions) s->Stop();
  }
}
BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kMillisecond);

// A toolkit of its own over the synthetic model with `work` busy layers.
audio::LocalToolkit* ToolkitFor(int work, std::string& error) {
  static std::map<int, audio::LocalToolkit*> toolkits;
  if (auto it = toolkits.find(work); it != toolkits.end()) return it->second;
  auto* dir = new testing::ModelWorkdir();  // kept: the working folder stays there
  if (!dir->WriteModel("--work " + std::to_string(work))) {
    error = "the model generator failed";
    return nullptr;
  }
  auto* toolkit = new audio::LocalToolkit([] { return audio::sherpa::LoadApi(); }, nullptr);
  auto warm = audio::LocalRecognizer::New(
      std::make_shared<audio::CaptureStream>(std::make_shared<audio::AudioQueue>(1)), kRussian, *toolkit);
  if (!warm.ok()) {
    error = warm.error().Message();
    return nullptr;
  }
  toolkits[work] = toolkit;
  return toolkit;
}

void BM_RealTimeFactor(benchmark::State& state) {
  Chunks();
  std::string error;
  audio::LocalToolkit* toolkit = ToolkitFor(static_cast<int>(state.range(0)), error);
  if (toolkit == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  const audio::sherpa::Recognizer* recognizer = toolkit->GetRecognizer({});
  std::vector<double> direct, path, ratio;
  for (auto _ : state) {
    // Alternate, so that drift of the machine touches both alike.
    direct.push_back(DirectSeconds(toolkit->Api(), recognizer));
    path.push_back(PathSeconds(*toolkit));
    ratio.push_back(path.back() / direct.back());
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["rtf_direct"] = median(direct) / kAudioSeconds;
  state.counters["rtf_path"] = median(path) / kAudioSeconds;
  state.counters["path_over_direct"] = median(ratio);
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
}
BENCHMARK(BM_RealTimeFactor)->ArgName("work")->Arg(0)->Arg(24)->Iterations(11)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  testing::ModelWorkdir work;
  if (!work.WriteModel()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
