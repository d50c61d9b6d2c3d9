/*
 * Finds the file to run for a program name. A name with a slash is checked as it stands; others
 * are tried in each search directory in order, and the first executable regular file wins.
 */
#include "platform/program_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace kelvoran::platform {

std::string ProgramSearchPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
}

Result<std::string> FindProgram(const std::string& program, const std::string& search_path) {
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) != 0) return Error::FromErrno("", errno);
    return program;
  }
  int err = ENOENT;
  std::size_t start = 0;
  for (;;) {
    const auto colon = search_path.find(':', start);
    const std::string_view dir =
        std::string_view(search_path).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry means the current directory: "/bin::/opt" tries /bin, then ".", then /opt.
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate.append("/").append(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      // The search goes on, but if nothing else fits, the error is EACCES instead of ENOENT.
      err = EACCES;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return Error::FromErrno("", err);
}

}  // namespace kelvoran::platform
