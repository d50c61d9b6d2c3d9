#include "platform/home_directory.hpp"

#include <cstdlib>

namespace kelvoran::platform {

Result<std::filesystem::path> UserHomeDirectory() {
  // $HOME is the user's choice and wins, as everywhere on Unix; tests rely on it.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  return std::filesystem::path(home);
}

}  // namespace kelvoran::platform
