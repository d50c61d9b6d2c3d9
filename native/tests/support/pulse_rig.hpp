// A private PulseAudio daemon (scripts/rig/pulse) for one test: the Pulse
// environment points at it while the object lives.
#pragma once

#include <filesystem>
#include <string>

namespace kelvoran::testing {

class PulseRig {
 public:
  PulseRig();
  ~PulseRig();
  PulseRig(const PulseRig&) = delete;
  PulseRig& operator=(const PulseRig&) = delete;

  bool Running() const { return !dir_.empty(); }
  const std::filesystem::path& Dir() const { return dir_; }
  // Runs a shell command with the rig's environment; returns its exit status.
  int Run(const std::string& command) const;

 private:
  std::filesystem::path dir_;
};

// Runs a command and returns what it printed on standard output.
std::string CommandOutput(const std::string& command);

}  // namespace kelvoran::testing
