#include "platform/system_browser.hpp"

#include "platform/linux/spawn.hpp"

#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace kelvoran::platform {

Status OpenInSystemBrowser(const std::string& url) {
  // The address is one argument of xdg-open, never passed through a shell. The
  // browser it starts is the user's and outlives this program.
  platform::linux_impl::SpawnRequest request;
  request.program = "xdg-open";
  request.argv = {"xdg-open", url};
  request.stdout_fd = STDOUT_FILENO;
  request.stderr_fd = STDERR_FILENO;
  request.end_with_parent = false;
  const auto spawned = platform::linux_impl::Spawn(request);
  if (!spawned.ok()) return Error::Wrap("cannot start xdg-open: ", spawned.error());
  const pid_t pid = *spawned;
  // Reap it in the background: the browser itself may live on.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace kelvoran::platform
