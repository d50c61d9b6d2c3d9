// The limits the operating system sets this process.
#pragma once

#include <cstdint>

#include "core/result.hpp"

namespace kelvoran::platform {

// Raises the number of files (and sockets) the process may hold open to the
// most it is allowed; answers the limit in force afterwards.
Result<std::uint64_t> RaiseOpenFileLimit();

}  // namespace kelvoran::platform
