/*
 * Lifts the process's soft limit on open descriptors to its hard limit, which needs no privilege.
 */
#include "platform/process_limits.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace kelvoran::platform {

Result<std::uint64_t> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Error::FromErrno("getrlimit: ", errno);
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // A refused raise is not an error: `limit` keeps the old soft value, which is returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace kelvoran::platform
