// GetSetting and SetSetting latency on a real settings file (median and p99 per call).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "settings/settings_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct TempHome {
  // mkdtemp replaces the trailing XXXXXX inside tmpl itself, so it needs the mutable buffer from
  // data().
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvoran-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    ::setenv("HOME", path.c_str(), 1);
  }
  ~TempHome() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  // Sorted first, so an index is a rank: 2000 samples give index 1000 here and 1980 for p99, 500
  // samples give 250 and 495.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_GetSetting(benchmark::State& state) {
  // Declared before the service, so HOME already points at the new directory when the service is
  // constructed, and the directory is removed only after the service is destroyed.
  TempHome home;
  kelvoran::settings::SettingsService s;
  (void)s.SetSetting("token", R"({"access_token":"a","refresh_token":"r","expires_in":3600})");
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto v = s.GetSetting("token");
    // The clock is read before DoNotOptimize, so a sample covers the call and not the bookkeeping
    // around it.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(v);
  }
  Report(state, us);
}
BENCHMARK(BM_GetSetting)->Iterations(2000);

// Each change is written through a temporary file, synced and renamed.
void BM_SetSetting(benchmark::State& state) {
  TempHome home;
  kelvoran::settings::SettingsService s;
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Alternates "http", "https", "http", so consecutive calls never pass the same value.
    auto r = s.SetSetting("scheme", (i++ % 2) ? "https" : "http");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(r);
  }
  Report(state, us);
}
BENCHMARK(BM_SetSetting)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
