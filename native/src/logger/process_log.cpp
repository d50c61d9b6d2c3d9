// The process-wide logger, built at its first use: with the options a
// program set before that (the self-hosted service keeps its log in its data
// folder), else the defaults (~/.kelvoran). Built on first use rather than
// before main, its writer thread starts after main has set the signal mask, so
// stop requests never land on it.
#include <cstdlib>
#include <mutex>
#include <optional>

#include "logger/kelvoran_logger.hpp"

namespace kelvoran::logger {

namespace {
std::mutex options_mutex;
std::optional<LoggerOptions> chosen_options;
bool built = false;
}  // namespace

bool SetProcessLogOptions(LoggerOptions options) {
  std::lock_guard lock(options_mutex);
  if (built) return false;
  chosen_options = std::move(options);
  return true;
}

KelvoranLogger& Log() {
  // Never destroyed: workers and static destructors may still log while the process ends.
  static KelvoranLogger* instance = [] {
    LoggerOptions options;
    {
      std::lock_guard lock(options_mutex);
      built = true;
      options = chosen_options ? *chosen_options : KelvoranLogger::DefaultOptions();
    }
    auto* logger = new KelvoranLogger(std::move(options));
    std::atexit([] { Log().Flush(); });  // what is still being written reaches the file
    return logger;
  }();
  return *instance;
}

}  // namespace kelvoran::logger
