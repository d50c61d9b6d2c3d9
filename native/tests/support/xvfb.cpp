/*
 * Forks an X server that picks its own display number and reports it through a pipe, then points
 * the process's DISPLAY at that number. The constructor blocks until the number has come or the
 * wait fails, so a window can be opened right after it. The destructor terminates the child and
 * reaps it.
 */
#include "support/xvfb.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kelvoran::testing {

Xvfb::Xvfb() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  // Xvfb writes the display number once it is ready for clients.
  std::string number;
  char buf[16];
  pollfd p{fds[0], POLLIN, 0};
  // Each wait lasts at most 10 seconds. A child that exits early closes its end of the pipe, so
  // read returns 0 and number stays empty.
  while (::poll(&p, 1, 10000) > 0) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) return;
  display_ = ":" + number;
  if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
  ::setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
  if (old_display_) ::setenv("DISPLAY", old_display_->c_str(), 1); else ::unsetenv("DISPLAY");
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace kelvoran::testing
