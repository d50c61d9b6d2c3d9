/*
 * Runs a helper program to its end or to a time limit and returns how it ended with the tail of
 * its error output. One deadline covers both phases: first the pipe is read until end of file,
 * then the process is reaped. Passing the deadline in either phase kills the helper, which is
 * still reaped so that no zombie stays behind.
 */
#include "platform/helper_process.hpp"

#include "platform/linux/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvoran::platform {
namespace {

constexpr std::size_t kOutputKeep = 64 * 1024;

}  // namespace

// The timeout is tested first, because a helper killed at the deadline also carries a signal
// number.
std::string HelperOutcome::Describe() const {
  if (timed_out) return "no answer in time";
  if (exited) return "exit status " + std::to_string(exit_code);
  const char* name = ::strsignal(signal);
  return "killed by signal " + std::to_string(signal) + (name != nullptr ? " (" + std::string(name) + ")" : "");
}

Result<HelperOutcome> RunHelper(const std::filesystem::path& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe: ", errno);

  linux_impl::SpawnRequest request;
  request.program = program.string();
  request.argv.push_back(program.string());
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.stderr_fd = fds[1];
  // The parent's write end is closed straight after this; while it stayed open, the read below
  // would never see end of file.
  const auto spawned = linux_impl::Spawn(request);
  ::close(fds[1]);
  if (!spawned.ok()) {
    ::close(fds[0]);
    return Error::Wrap("start " + program.string() + ": ", spawned.error());
  }
  const pid_t pid = *spawned;

  HelperOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // timed out: the deadline check above kills it
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer is gone: the helper has ended (or closed its error output)
    outcome.output.append(buf, static_cast<std::size_t>(n));
    // Trimming only past twice the limit saves moving the text on every read: at 131,073 bytes the
    // first 65,537 go and the last 65,536 stay.
    if (outcome.output.size() > 2 * kOutputKeep) outcome.output.erase(0, outcome.output.size() - kOutputKeep);
  }
  ::close(fds[0]);

  int status = 0;
  for (;;) {
    // After a timeout SIGKILL has been sent, so a blocking wait is fine; otherwise WNOHANG keeps
    // the deadline in force.
    const pid_t r = ::waitpid(pid, &status, outcome.timed_out ? 0 : WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return Error::FromErrno("wait for " + program.string() + ": ", errno);
    if (r == 0) {
      // It closed its error output but goes on running: wait until the deadline.
      if (std::chrono::steady_clock::now() >= deadline) {
        // Setting this also makes the next waitpid block until the killed helper is reaped.
        outcome.timed_out = true;
        ::kill(pid, SIGKILL);
      } else {
        ::usleep(10'000);
      }
    }
  }
  if (outcome.output.size() > kOutputKeep) outcome.output.erase(0, outcome.output.size() - kOutputKeep);
  if (WIFEXITED(status)) {
    outcome.exited = !outcome.timed_out;
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace kelvoran::platform
