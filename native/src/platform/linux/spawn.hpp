// Starting child processes, for the Linux implementations of the seams that
// run programs (tool servers, the model-check helper, the system browser).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/result.hpp"

namespace kelvoran::platform::linux_impl {

struct SpawnRequest {
  std::string program;            // the file to run; a bare name is looked up in PATH
  std::vector<std::string> argv;  // argv[0] included
  // The child's environment ("NAME=value"); empty: this process's own.
  std::vector<std::string> env;
  bool inherit_env = true;
  // Descriptors that become the child's standard input, output and error; -1: /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool own_group = false;  // the child leads a process group of its own
  // The child is killed when this process ends in any way, a crash or SIGKILL included.
  bool end_with_parent = true;
};

// Starts the program; fails when it cannot be started (the error names why,
// as exec reported it). The child gets default signal dispositions, an empty
// signal mask and no descriptor of this process beyond its three.
Result<pid_t> Spawn(const SpawnRequest& request);

}  // namespace kelvoran::platform::linux_impl
