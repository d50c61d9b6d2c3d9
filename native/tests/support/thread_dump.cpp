/*
 * Has gdb attach to the running process and keeps only thread headings and stack frames from its
 * output.
 */
#include "support/thread_dump.hpp"

#include <unistd.h>

#include "support/pulse_rig.hpp"

namespace kelvoran::testing {

std::string ThreadDump() {
  return CommandOutput("gdb -p " + std::to_string(::getpid()) +
                       " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' 2>&1 | grep -E '^(Thread|#)'");
}

}  // namespace kelvoran::testing
