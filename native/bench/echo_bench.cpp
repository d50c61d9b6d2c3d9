// Echo suppression: how much of the speakers' voice leaves the microphone
// (far end only, double talk, near end only) at echo delays of 0 to 300 ms,
// how close the delay estimate comes to the true delay, and the CPU of one
// 10 ms frame pair. The voices are espeak-ng's, the room a delay, half the
// level and a short decaying tail. On a private PulseAudio daemon: how soon a
// microphone that comes back delivers again.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/delay_estimator.hpp"
#include "audio/echo_suppressor.hpp"
#include "audio/sound_server_audio_provider.hpp"
#include "support/pulse_rig.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace kelvoran;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kRate = 16000;
constexpr std::size_t kFrame = 160;

std::vector<std::int16_t> Voice(const std::string& voice, const std::string& text) {
  static testing::TempDir dir;
  const auto raw = dir.Path() / (voice + std::to_string(std::hash<std::string>{}(text)) + ".raw");
  const std::string cmd = "espeak-ng -v " + voice + " --stdout '" + text +
                          "' | sox -t wav - -r 16000 -c 1 -b 16 -e signed-integer -L -t raw '" + raw.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  const std::string bytes = testing::ReadFileText(raw);
  std::vector<std::int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// Repeats `v` up to `n` samples.
std::vector<std::int16_t> Loop(const std::vector<std::int16_t>& v, std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = v[i % v.size()];
  return out;
}

double Energy(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t i = from; i < to; ++i) e += static_cast<double>(s[i]) * s[i];
  return std::max(e, 1.0);
}

double Db(double ratio) { return 10 * std::log10(ratio); }

// 10 s of the far voice alone, 5 s of both, 5 s of the near voice alone.
void BM_EchoReduction(benchmark::State& state) {
  const std::size_t delay = static_cast<std::size_t>(state.range(0)) * kRate / 1000;
  const auto far_voice = Voice("ru", "Добрый день. Расскажите, пожалуйста, о вашем опыте работы и о самом сложном проекте.");
  const auto near_voice = Voice("ru+f3", "Да, конечно. Я три года занимался сервисом платежей и его надёжностью.");
  if (far_voice.empty() || near_voice.empty()) return state.SkipWithError("espeak-ng or sox is missing");
  const std::size_t far_end = 15 * kRate, near_from = 10 * kRate, total = 20 * kRate;
  std::vector<std::int16_t> far(total, 0), near(total, 0), mic(total, 0);
  const auto far_loop = Loop(far_voice, far_end), near_loop = Loop(near_voice, total - near_from);
  std::copy(far_loop.begin(), far_loop.end(), far.begin());
  std::copy(near_loop.begin(), near_loop.end(), near.begin() + static_cast<std::ptrdiff_t>(near_from));
  // The room: the direct sound at half the level, and a tail 30 ms long.
  for (std::size_t i = 0; i < total; ++i) {
    double v = near[i];
    if (i >= delay) v += 0.5 * far[i - delay];
    for (std::size_t k = 1; k <= 3; ++k) {
      const std::size_t back = delay + k * 10 * kRate / 1000;
      if (i >= back) v += 0.15 / static_cast<double>(k) * far[i - back];
    }
    mic[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  std::vector<std::int16_t> out;
  double us_per_pair = 0;
  int estimate = -1;
  for (auto _ : state) {
    auto suppressor = audio::NewWebRtcEchoSuppressor();
    if (!suppressor.ok()) return state.SkipWithError("no echo suppression");
    audio::DelayEstimator estimator;
    out = mic;
    const auto t0 = Clock::now();
    for (std::size_t at = 0; at + kFrame <= total; at += kFrame) {
      estimator.Add(far.data() + at, mic.data() + at);
      const int d = estimator.DelayMs() ? std::max(0, *estimator.DelayMs() - 10) : 0;
      (*suppressor)->Far(far.data() + at);
      (*suppressor)->Near(out.data() + at, d);
    }
    us_per_pair = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(total / kFrame);
    estimate = estimator.DelayMs().value_or(-1);
  }
  const std::size_t settled = 3 * kRate;  // the first seconds teach the filter the room
  state.counters["far_only_db"] = Db(Energy(mic, settled, near_from) / Energy(out, settled, near_from));
  // During double talk: how the output compares with the near voice alone (0 would be perfect).
  state.counters["double_talk_vs_near_db"] = Db(Energy(out, near_from, far_end) / Energy(near, near_from, far_end));
  state.counters["double_talk_echo_in_db"] = Db(Energy(mic, near_from, far_end) / Energy(near, near_from, far_end));
  state.counters["near_only_db"] = Db(Energy(out, far_end + kRate / 2, total) / Energy(mic, far_end + kRate / 2, total));
  state.counters["delay_error_ms"] = estimate < 0 ? -1 : std::abs(estimate - state.range(0));
  state.counters["us_per_frame_pair"] = us_per_pair;
}
BENCHMARK(BM_EchoReduction)->ArgName("delay_ms")->Arg(0)->Arg(60)->Arg(120)->Arg(200)->Arg(300)->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The virtual microphone taken away and given back while a stream captures
// it: from the device's return to the stream's news of it, and to its first
// chunk after.
void BM_DeviceBackToAudio(benchmark::State& state) {
  testing::PulseRig rig;
  if (!rig.Running()) return state.SkipWithError("no PulseAudio rig");
  const std::string env = "PULSE_SERVER=unix:" + (rig.Dir() / "native").string() + " PULSE_RUNTIME_PATH=" + rig.Dir().string() + " ";
  ::setenv("PULSE_SERVER", ("unix:" + (rig.Dir() / "native").string()).c_str(), 1);
  audio::SoundServerAudioProvider provider;
  std::stop_source stop;
  auto stream = provider.GetAudioObservable(stop.get_token(), audio::DeviceIdFromBytes("rig_mic"), audio::kSessionFormat);
  std::mutex mu;
  Clock::time_point back_at{};
  stream->OnDevicePresence([&](const audio::DevicePresence& p) {
    if (!p.present) return;
    std::lock_guard lock(mu);
    back_at = Clock::now();
  });
  auto queue = stream->Subscribe();
  stream->Connect();
  std::vector<double> to_news, to_audio;
  // Takes what arrives for `d`.
  auto drain = [&](std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (queue->PopUntil(until)) {
    }
  };
  for (auto _ : state) {
    drain(std::chrono::milliseconds(300));
    const std::string module = testing::CommandOutput(env + "pactl list short modules | awk '/module-remap-source/ {print $1}'");
    if (module.empty() || rig.Run(env + "pactl unload-module " + module) != 0) return state.SkipWithError("cannot unload");
    drain(std::chrono::milliseconds(500));
    if (rig.Run(env + "pactl load-module module-remap-source source_name=rig_mic master=rig_mic_feed.monitor >/dev/null") != 0) {
      return state.SkipWithError("cannot load");
    }
    const auto loaded = Clock::now();
    // The first chunk captured after the return (silence fill comes only every second: it is told apart by its time).
    std::optional<Clock::time_point> first;
    while (auto item = queue->PopUntil(loaded + std::chrono::seconds(5))) {
      std::lock_guard lock(mu);
      if (item->chunk && back_at > loaded - std::chrono::seconds(1) && item->captured_at > back_at) {
        first = item->captured_at;
        break;
      }
    }
    std::lock_guard lock(mu);
    to_news.push_back(std::chrono::duration<double, std::milli>(back_at - loaded).count());
    if (first) to_audio.push_back(std::chrono::duration<double, std::milli>(*first - loaded).count());
  }
  stop.request_stop();
  auto median = [](std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["back_to_news_ms"] = median(to_news);
  state.counters["back_to_audio_ms"] = median(to_audio);
}
BENCHMARK(BM_DeviceBackToAudio)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// A suppressor that has not heard the speakers yet, and their first sound (0.8 s
// of noise after 1 s of quiet; the echo at half the level, the delay reported
// 10 ms short of the true one): the least reduction over 40 ms of the echo, and
// how long the echo takes to fall for good below 25 dB under its level.
void BM_FirstSound(benchmark::State& state) {
  const int delay_ms = static_cast<int>(state.range(0));
  const std::size_t delay = static_cast<std::size_t>(delay_ms) * kRate / 1000;
  constexpr std::size_t kGroup = kRate * 40 / 1000;
  const std::size_t from = kRate, len = kRate * 8 / 10, total = 3 * kRate;
  std::vector<std::int16_t> far(total, 0), mic(total, 0);
  unsigned seed = 7;
  for (std::size_t i = from; i < from + len; ++i) {
    seed = seed * 1103515245u + 12345u;
    far[i] = static_cast<std::int16_t>(static_cast<int>((seed >> 16) & 0x7fff) - 16384);
  }
  for (std::size_t i = delay; i < total; ++i) mic[i] = static_cast<std::int16_t>(far[i - delay] / 2);
  double least = 0, settled_ms = 0;
  for (auto _ : state) {
    auto suppressor = audio::NewWebRtcEchoSuppressor();
    if (!suppressor.ok()) return state.SkipWithError(suppressor.error().Message().c_str());
    std::vector<std::int16_t> out = mic;
    for (std::size_t at = 0; at + kFrame <= total; at += kFrame) {
      (*suppressor)->Far(far.data() + at);
      (*suppressor)->Near(out.data() + at, std::max(0, delay_ms - 10));
    }
    least = 1000;
    settled_ms = 0;
    for (std::size_t g = from + delay; g + kGroup <= from + delay + len; g += kGroup) {
      const double drop = Db(Energy(mic, g, g + kGroup) / Energy(out, g, g + kGroup));
      least = std::min(least, drop);
      if (drop < 25) settled_ms = static_cast<double>(g + kGroup - from - delay) * 1000 / kRate;
    }
  }
  state.counters["least_drop_dB"] = least;
  state.counters["until_25dB_ms"] = settled_ms;
}
BENCHMARK(BM_FirstSound)->ArgName("delay_ms")->Arg(20)->Arg(60)->Arg(120)->Iterations(1)->Unit(benchmark::kMillisecond);
