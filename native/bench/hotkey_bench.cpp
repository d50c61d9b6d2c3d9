// A global hotkey pressed by xdotool → the hotkey_pressed event leaving the
// service for the page, on a private X server. xdotool's own start is part of
// each time, as it is of a user's test.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "hotkey/hotkey_service.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace kelvoran;

void BM_HotkeyPressToEvent(benchmark::State& state) {
  testing::Xvfb x;
  testing::TempHome home;
  std::mutex mu;
  std::condition_variable cv;
  int events = 0;
  hotkey::HotkeyService service(settings::SettingsService(), [&](const std::string&, const nlohmann::ordered_json&) {
    std::lock_guard lock(mu);
    ++events;
    cv.notify_all();
  });
  (void)service.Initialize();
  // The default Ctrl+Enter is registered in the background: wait for its first press.
  for (int i = 0; i < 100; ++i) {
    if (std::system("xdotool key ctrl+Return") != 0) break;
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return events > 0; })) break;
  }
  std::vector<double> times;
  for (auto _ : state) {
    int before = 0;
    {
      std::lock_guard lock(mu);
      before = events;
    }
    const auto start = std::chrono::steady_clock::now();
    if (std::system("xdotool key ctrl+Return") != 0) {
      state.SkipWithError("xdotool failed");
      break;
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return events > before; });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    times.push_back(seconds * 1000);
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) state.counters["median_ms"] = times[times.size() / 2];
}
BENCHMARK(BM_HotkeyPressToEvent)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
