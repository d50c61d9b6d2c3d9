// Running a short-lived helper program and collecting how it ended.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kelvoran::platform {

struct HelperOutcome {
  bool exited = false;     // ended by itself (exit_code is valid)
  int exit_code = -1;
  int signal = 0;          // the signal that ended it, when it did not exit
  bool timed_out = false;  // killed because it ran past the limit
  std::string output;      // what it wrote on standard error (the last 64 KB)

  bool Succeeded() const { return exited && exit_code == 0; }
  // "exit status 3", "killed by signal 11 (Segmentation fault)", "no answer within 60 s".
  std::string Describe() const;
};

// Runs `program` with `args` (no shell), standard input and output closed,
// standard error collected. A helper still running at `limit` is killed.
// Fails only when the program cannot be started.
Result<HelperOutcome> RunHelper(const std::filesystem::path& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit);

}  // namespace kelvoran::platform
