// Finding the file that runs for a program name, as a shell would.
#pragma once

#include <string>

#include "core/result.hpp"

namespace kelvoran::platform {

// This process's search path (PATH), or the system's usual one when it has none.
std::string ProgramSearchPath();

// The file that runs for `program`: itself when it names a path (and may be run),
// otherwise the first executable file of that name in `search_path` (directories
// separated by ':', an empty one meaning the working directory). The error is the
// system's: not found, or found but not executable.
Result<std::string> FindProgram(const std::string& program, const std::string& search_path);

}  // namespace kelvoran::platform
