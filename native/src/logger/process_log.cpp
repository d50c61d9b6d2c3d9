// The process-wide logger. Kept in a file of its own so that a program that
// never calls Log() (the self-hosted service, which keeps its own log) does not
// build it, and so does not create ~/.kelvoran.
#include <cstdlib>

#include "logger/kelvoran_logger.hpp"

namespace kelvoran::logger {

KelvoranLogger& Log() {
  // Never destroyed: workers and static destructors may still log while the process ends.
  static KelvoranLogger* instance = [] {
    auto* logger = new KelvoranLogger(KelvoranLogger::DefaultOptions());
    std::atexit([] { Log().Flush(); });  // what is still being written reaches the file
    return logger;
  }();
  return *instance;
}

namespace {
// Builds the process-wide logger while the process initialises, before main.
[[maybe_unused]] const KelvoranLogger& kBuiltAtStart = Log();
}  // namespace

}  // namespace kelvoran::logger
