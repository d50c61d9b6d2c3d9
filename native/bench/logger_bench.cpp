// Log throughput through the logfmt front and the rotating file (no standard output).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "logger/kelvoran_logger.hpp"

namespace {

using kelvoran::logger::KelvoranLogger;

std::unique_ptr<KelvoranLogger> g_logger;
std::filesystem::path g_dir;

void Setup(const benchmark::State&) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvoran-bench-XXXXXX").string();
  g_dir = ::mkdtemp(tmpl.data());
  kelvoran::logger::LoggerOptions o;
  o.directory = g_dir;
  o.to_stdout = false;
  g_logger = std::make_unique<KelvoranLogger>(o);
}

void Teardown(const benchmark::State&) {
  g_logger.reset();
  std::filesystem::remove_all(g_dir);
}

// A typical request-log line: message plus four fields, one of them quoted.
void BM_LogLineWithFields(benchmark::State& state) {
  const std::string id = KelvoranLogger::GenerateRequestID();
  for (auto _ : state) {
    g_logger->WithRequestID(id)
        .WithFields({{"event", "REQUEST_START"}, {"action", "audio.get_devices"}, {"payload", "{\"action\":\"get_info\"}"}})
        .Info("Incoming WebSocket request");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineWithFields)->Setup(Setup)->Teardown(Teardown)->Threads(1)->Threads(8)->UseRealTime();

// A plain Russian message, as most of the program's lines are.
void BM_LogPlainMessage(benchmark::State& state) {
  for (auto _ : state) g_logger->Info("Запускаю сессию распознавания");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPlainMessage)->Setup(Setup)->Teardown(Teardown)->Threads(1)->Threads(8)->UseRealTime();

// A filtered-out debug line costs only the level check.
void BM_DebugFilteredOut(benchmark::State& state) {
  for (auto _ : state) g_logger->Debug("hidden");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugFilteredOut)->Setup(Setup)->Teardown(Teardown);

}  // namespace

BENCHMARK_MAIN();
