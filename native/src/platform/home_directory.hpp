// The current user's home directory.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace kelvoran::platform {

// Fails when the system does not know a home directory for the user.
Result<std::filesystem::path> UserHomeDirectory();

}  // namespace kelvoran::platform
