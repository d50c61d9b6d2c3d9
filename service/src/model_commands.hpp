// The service's `model` commands: installing a speech model into the
// service's store (<data>/models) from the built-in catalogue, an address or
// a file, listing the installed models and removing one. The service keeps
// each model's archive, to serve it to the desktops of its deployment.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "options.hpp"
#include "speech_models/model_installer.hpp"

namespace kelvoran::service {

// Runs a model command of the command line; prints what it did on standard
// output and failures ("kelvoran-service: …") on standard error. The exit code.
int RunModelCommand(const CommandLine& cl);

// Progress as lines of text for an output that is not a terminal: a line at
// each change of stage, and within a stage when the share has grown by 10
// points or 5 s have passed since the last line.
class ProgressLines {
 public:
  std::optional<std::string> Line(const speech_models::InstallProgress& progress,
                                  std::chrono::steady_clock::time_point now);

 private:
  std::optional<speech_models::InstallProgress::Stage> stage_;
  int last_percent_ = 0;
  std::chrono::steady_clock::time_point last_at_{};
};

// The progress of a stage as one line to redraw on a terminal: a bar, the
// share, megabytes done of all, speed, time left.
std::string ProgressBar(const speech_models::InstallProgress& progress);

}  // namespace kelvoran::service
