/*
 * Starts and stops a sound daemon through a shell script and hands on its settings through the
 * process environment. The constructor parses the script's NAME=value output, and the directory
 * found there decides whether the destructor has a daemon to stop.
 */
#include "support/pulse_rig.hpp"

#include <stdio.h>
#include <stdlib.h>

#include <sstream>

namespace kelvoran::testing {

std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

PulseRig::PulseRig() {
  const std::string env = CommandOutput(std::string(KELVORAN_SOURCE_DIR) + "/scripts/rig/pulse start");
  std::istringstream in(env);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    // These change the whole process, so commands started later by Run inherit them.
    if (name == "PULSE_RUNTIME_PATH" || name == "PULSE_SERVER") ::setenv(name.c_str(), value.c_str(), 1);
    if (name == "KELVORAN_RIG_DIR") dir_ = value;
  }
}

PulseRig::~PulseRig() {
  if (!dir_.empty()) CommandOutput(std::string(KELVORAN_SOURCE_DIR) + "/scripts/rig/pulse stop " + dir_.string());
}

int PulseRig::Run(const std::string& command) const { return ::system(command.c_str()); }

}  // namespace kelvoran::testing
