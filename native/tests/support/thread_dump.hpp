// The stacks of every thread of this process (through gdb), for the failure
// output of a test that found something stuck.
#pragma once

#include <string>

namespace kelvoran::testing {

std::string ThreadDump();

}  // namespace kelvoran::testing
