// Recognition over gRPC: how long a chunk takes from the capture stream to
// the service's recognition server, how many streams the server decodes at
// once faster than real time, and how soon after a burst ends its final
// result arrives, normal mode (service) against on-device mode.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "audio/capture_stream.hpp"
#include "audio/local_recognizer.hpp"
#include "audio/yandex_recognizer.hpp"
#include "security.hpp"
#include "speech_server.hpp"
#include "speechkit/stt/v3/stt.pb.h"
#include "storage.hpp"
#include "support/temp_home.hpp"
#include "support/test_model.hpp"

namespace kelvoran::service {
namespace {

using Clock = std::chrono::steady_clock;
namespace stt = speechkit::stt::v3;

// Takes a copy, so the caller's samples keep their order. Ten samples with p = 0.5 give index 5,
// the sixth smallest; an empty list gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Resident memory of this process in kB, or 0 if the entry is not found. The file is read word by
// word, and the number is the word after "VmRSS:". Server and clients share the process, so both
// are included.
long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
  }
  return 0;
}

struct Rig {
  testing::TempDir dir;
  testing::ModelWorkdir work;
  std::shared_ptr<Storage> storage;
  std::unique_ptr<SpeechServer> server;
  std::uint16_t port = 0;
  std::mutex mu;
  std::vector<Clock::time_point> arrivals;  // by chunk number, from the chunk's first two bytes
  std::atomic<bool> record{false};

  bool Start() {
    if (!InitSecurity().ok() || !work.WriteModel()) return false;
    auto opened = OpenStorage("sqlite:" + (dir.Path() / "bench.db").string());
    if (!opened.ok()) return false;
    storage = std::move(*opened);
    auto id = storage->CreateUser({"b", "B", "b@e.org", "x", 1000000});
    if (!id.ok() || !*id) return false;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (int i = 0; i < 256; ++i) {
      const SessionRow session{"s" + std::to_string(i), **id, "remote", now, 0, true, now};
      if (!storage->CreateSession(session, HashToken("t" + std::to_string(i))).ok()) return false;
    }
    SpeechServerOptions o;
    o.port = 0;
    o.on_request = [this](const std::string& bytes) {
      if (!record) return;
      const auto now = Clock::now();
      stt::StreamingRequest r;
      r.ParseFromString(bytes);
      if (!r.has_chunk() || r.chunk().data().size() < 2) return;
      const auto n = static_cast<std::size_t>(static_cast<unsigned char>(r.chunk().data()[0])) |
                     (static_cast<std::size_t>(static_cast<unsigned char>(r.chunk().data()[1])) << 8);
      std::lock_guard lock(mu);
      if (arrivals.size() <= n) arrivals.resize(n + 1);
      arrivals[n] = now;
    };
    server = std::make_unique<SpeechServer>(o, storage, logger::Log());
    auto p = server->Start();
    if (!p.ok()) return false;
    port = *p;
    return true;
  }
};

// Built on first use and never deleted, so one server and its loaded state serve all benchmarks
// until the process ends.
Rig& SharedRig() {
  static Rig* rig = [] {
    auto* r = new Rig();
    if (!r->Start()) std::fprintf(stderr, "the recognition server did not start\n");
    return r;
  }();
  return *rig;
}

// A source queue and the capture stream that reads from it. The order of the members matters, as
// stream is initialized from source. The destructor closes the queue before it disconnects.
struct Feed {
  std::shared_ptr<audio::AudioQueue> source = std::make_shared<audio::AudioQueue>(audio::CaptureStream::kSourceCapacity);
  std::shared_ptr<audio::CaptureStream> stream = std::make_shared<audio::CaptureStream>(source);
  std::function<void()> dispose;
  ~Feed() {
    source->Close();
    // Empty when a benchmark returned before it connected the stream.
    if (dispose) dispose();
  }
};

audio::YandexRecognizer::Timing Timing() {
  audio::YandexRecognizer::Timing t;
  t.first_retry = std::chrono::milliseconds(50);
  return t;
}

// 100 ms chunks (3200 bytes) at real-time pace; each chunk's first two bytes number it.
void BM_ChunkToServer(benchmark::State& state) {
  auto& rig = SharedRig();
  std::vector<double> latencies;
  for (auto _ : state) {
    Feed feed;
    auto r = audio::YandexRecognizer::New(feed.stream, {{"token", "t0"}, {"languages", {"ru-RU"}}},
                                          "grpc://127.0.0.1:" + std::to_string(rig.port), Timing());
    if (!r.ok()) return state.SkipWithError(r.error().Message().c_str());
    (*r)->Start();
    feed.dispose = feed.stream->Connect();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stream is established
    {
      // Old arrivals are cleared before recording is switched on, so chunk numbers of an earlier
      // iteration cannot mix with the new ones.
      std::lock_guard lock(rig.mu);
      rig.arrivals.clear();
    }
    rig.record = true;
    constexpr int kChunks = 100;
    std::vector<Clock::time_point> sent(kChunks);
    for (int i = 0; i < kChunks; ++i) {
      std::vector<std::uint8_t> bytes(3200, 0);
      bytes[0] = static_cast<std::uint8_t>(i & 0xff);
      bytes[1] = static_cast<std::uint8_t>(i >> 8);
      // Noted before the push, so the latency includes the time a chunk spends in the queues on
      // the client's side.
      sent[i] = Clock::now();
      feed.source->Push(audio::AudioItem::Chunk(std::move(bytes)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Leaves time for the last chunks to arrive before recording stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rig.record = false;
    std::lock_guard lock(rig.mu);
    // Bounded by both sizes, because arrivals ends at the highest number that came in and may be
    // shorter than sent.
    for (int i = 0; i < kChunks && i < static_cast<int>(rig.arrivals.size()); ++i) {
      if (rig.arrivals[i] != Clock::time_point{}) {
        latencies.push_back(std::chrono::duration<double, std::micro>(rig.arrivals[i] - sent[i]).count());
      }
    }
    (*r)->Stop();
  }
  // At most 3 * 100 = 300; a lower number means some chunks were not recorded and are missing from
  // the percentiles.
  state.counters["chunks"] = static_cast<double>(latencies.size());
  state.counters["p50_us"] = Percentile(latencies, 0.5);
  state.counters["p99_us"] = Percentile(latencies, 0.99);
}
BENCHMARK(BM_ChunkToServer)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// N streams of 10 s of audio each, fed as fast as the server takes them: the
// real-time factor is wall time over audio time (below 1: faster than real time).
void BM_ConcurrentStreams(benchmark::State& state) {
  auto& rig = SharedRig();
  const int n = static_cast<int>(state.range(0));
  // Five bursts of noise, each after a second of quiet, 10 s in all. The feeders below rely on the
  // number of bursts, and the real-time factor on the length.
  const auto audio = testing::Join({testing::Quiet(1.0), testing::Noise(1.0), testing::Quiet(1.0), testing::Noise(1.0),
                                    testing::Quiet(1.0), testing::Noise(1.0), testing::Quiet(1.0), testing::Noise(1.0),
                                    testing::Quiet(1.0), testing::Noise(1.0)});
  double rtf = 0;
  long rss_per_stream = 0;
  for (auto _ : state) {
    // Taken before the streams exist and again once they have settled, so the difference is what
    // the open, idle streams cost.
    const long rss_before = RssKb();
    std::vector<std::unique_ptr<Feed>> feeds;
    std::vector<std::unique_ptr<audio::Recognizer>> recognizers;
    for (int i = 0; i < n; ++i) {
      feeds.push_back(std::make_unique<Feed>());
      auto r = audio::YandexRecognizer::New(feeds.back()->stream,
                                            {{"token", "t" + std::to_string(i)}, {"languages", {"ru-RU"}}},
                                            "grpc://127.0.0.1:" + std::to_string(rig.port), Timing());
      if (!r.ok()) return state.SkipWithError(r.error().Message().c_str());
      recognizers.push_back(std::move(*r));
      recognizers.back()->Start();
      feeds.back()->dispose = feeds.back()->stream->Connect();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rss_open = RssKb();
    const auto start = Clock::now();
    std::vector<std::thread> feeders;
    std::atomic<int> finals{0};
    for (int i = 0; i < n; ++i) {
      feeders.emplace_back([&, i] {
        // Pieces of 3200 bytes with no pause between them; the min shortens the last one when the
        // length is not a multiple.
        for (std::size_t at = 0; at < audio.size(); at += 3200) {
          feeds[i]->source->Push(audio::AudioItem::Chunk(
              std::vector<std::uint8_t>(audio.begin() + at, audio.begin() + std::min(audio.size(), at + 3200))));
        }
        // Done when the last burst's final has come back.
        int seen = 0;
        // One final for each of the five bursts. Partial results have an empty final text and are
        // passed over; an empty Pop ends the wait early.
        while (seen < 5) {
          auto result = recognizers[i]->ResultChan()->Pop();
          if (!result) break;
          if (!result->final.text.empty()) ++seen;
        }
        // A complete run gives 5 for each stream, so 8 streams should show 40 in the "finals"
        // counter.
        finals += seen;
      });
    }
    for (auto& t : feeders) t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // Wall time over the 10 s of audio in one stream: 2.5 s would give 0.25. All n streams run
    // side by side, so n does not enter.
    rtf = wall / 10.0;
    rss_per_stream = n > 0 ? (rss_open - rss_before) / n : 0;
    state.counters["finals"] = finals.load();
    for (auto& r : recognizers) r->Stop();
  }
  state.counters["rtf"] = rtf;
  state.counters["rss_kb_per_stream"] = static_cast<double>(rss_per_stream);
}
BENCHMARK(BM_ConcurrentStreams)->Arg(1)->Arg(8)->Arg(32)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the end of a burst (fed at real time) to its final result.
void BurstToFinal(benchmark::State& state, bool normal) {
  auto& rig = SharedRig();
  std::vector<double> delays;
  for (auto _ : state) {
    Feed feed;
    // Both modes share the steps below and differ only in the recognizer: one sends the audio to
    // the rig's server, the other is given no address.
    auto r = normal ? audio::YandexRecognizer::New(feed.stream, {{"token", "t0"}, {"languages", {"ru-RU"}}},
                                                   "grpc://127.0.0.1:" + std::to_string(rig.port), Timing())
                    : audio::LocalRecognizer::New(feed.stream, {{"languages", {"ru-RU"}}});
    if (!r.ok()) return state.SkipWithError(r.error().Message().c_str());
    (*r)->Start();
    feed.dispose = feed.stream->Connect();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The second argument grows with each recorded delay, 1, 2, 3 and so on.
    const auto audio = testing::Join({testing::Quiet(0.3), testing::Noise(0.6, static_cast<std::uint32_t>(delays.size() + 1))});
    const auto quiet = testing::Quiet(0.1);
    for (std::size_t at = 0; at < audio.size(); at += 3200) {
      feed.source->Push(audio::AudioItem::Chunk(
          std::vector<std::uint8_t>(audio.begin() + at, audio.begin() + std::min(audio.size(), at + 3200))));
      // 3200 bytes are 100 ms of audio, so this pause gives real-time pace: the 0.9 s go out in
      // nine pieces.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Taken after the pause that follows the last piece, when the burst would have ended for a
    // live listener.
    const auto burst_end = Clock::now();
    std::atomic<bool> done{false};
    // Keeps quiet audio coming at the same pace while this thread waits for the result, as an open
    // microphone would.
    std::thread quiet_feeder([&] {
      while (!done) {
        feed.source->Push(audio::AudioItem::Chunk(quiet));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    while (auto result = (*r)->ResultChan()->Pop()) {
      // Stops at the first non-empty final or refined text, whichever comes first; partial results
      // do not count.
      if (!result->final.text.empty() || !result->final_refinement.text.empty()) {
        delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - burst_end).count());
        break;
      }
    }
    // The feeder uses done, feed and quiet by reference, so it must be joined before they go out
    // of scope at the end of the iteration.
    done = true;
    quiet_feeder.join();
    (*r)->Stop();
  }
  // With ten recorded delays this is the sixth smallest, at index 5.
  state.counters["median_ms"] = Percentile(delays, 0.5);
}
void BM_BurstToFinalNormal(benchmark::State& state) { BurstToFinal(state, true); }
void BM_BurstToFinalOnDevice(benchmark::State& state) { BurstToFinal(state, false); }
BENCHMARK(BM_BurstToFinalNormal)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BurstToFinalOnDevice)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvoran::service

BENCHMARK_MAIN();
