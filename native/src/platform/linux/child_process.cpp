// The child is started through Spawn (fork and exec on the spawner thread, no
// shell) as the leader of a process group of its own; its three streams are
// non-blocking pipes. A pidfd tells when it ends, and two eventfds wake the
// waits: one a blocked write (CloseInput), one the waits for output and for the
// end (StopWaiting). The leader is reaped only by Reap (or the destructor), so
// that its process group id cannot be reused while the group is still signalled.
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/linux/spawn.hpp"
#include "platform/program_path.hpp"

extern char** environ;

namespace kelvoran::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Writing to a child that has gone must fail with EPIPE, not end this process.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void Signal(int event_fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(event_fd, &one, sizeof one);
}

// This process's environment with `overrides` put over it, as NAME=value strings.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string name(entry.substr(0, eq));
    if (!overrides.contains(name)) env.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

// The file that runs for `program`: the program itself when it names a path,
// otherwise the first executable file named so in the PATH of `env` (the
// child's own environment, as the shell would do it).
Result<std::string> ResolveProgram(const std::string& program, const std::vector<std::string>& env) {
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  return FindProgram(program, path);
}

// True when a process other than a zombie still belongs to process group `pgid`.
bool GroupHasLiveMembers(pid_t pgid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid pgrp …; comm may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

ChildExit ExitOf(const siginfo_t& info) {
  ChildExit exit;
  switch (info.si_code) {
    case CLD_EXITED:
      exit.kind = ChildExit::Kind::kExited;
      exit.code = info.si_status;
      break;
    case CLD_KILLED:
    case CLD_DUMPED:
      exit.kind = ChildExit::Kind::kKilled;
      exit.code = info.si_status;
      exit.signal_name = ::strsignal(info.si_status);
      break;
    default:
      break;
  }
  return exit;
}

}  // namespace

struct ChildProcess::Impl {
  pid_t pid = -1;
  bool reaped = false;
  int pidfd = -1;  // -1 on old kernels: then only the end of the output tells
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int write_wake = -1;  // signalled by CloseInput: a blocked write gives up
  int wait_wake = -1;   // signalled by StopWaiting: the waits give up
  std::mutex write_mu;  // guards stdin_fd and keeps writes whole

  ~Impl() {
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    for (int* fd : {&pidfd, &stdin_fd, &stdout_fd, &stderr_fd, &write_wake, &wait_wake}) CloseFd(*fd);
  }

  int StreamFd(Stream stream) const { return stream == Stream::kOutput ? stdout_fd : stderr_fd; }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() = default;

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ChildProcessSpec& spec) {
  if (spec.program.empty()) return Error("no program given");
  IgnoreSigpipe();
  const std::vector<std::string> env = MergedEnvironment(spec.env);
  auto program = ResolveProgram(spec.program, env);
  if (!program.ok()) return program.error();

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) CloseFd(*fd);
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close_pipes();
    return Error::FromErrno("pipe: ", e);
  }

  // A group of its own, so that what it starts ends with it; killed with this process.
  linux_impl::SpawnRequest request;
  request.program = *program;
  request.argv.push_back(spec.program);
  request.argv.insert(request.argv.end(), spec.args.begin(), spec.args.end());
  request.env = env;
  request.inherit_env = false;
  request.stdin_fd = in[0];
  request.stdout_fd = out[1];
  request.stderr_fd = err[1];
  request.own_group = true;
  const auto spawned = linux_impl::Spawn(request);
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (!spawned.ok()) {
    close_pipes();
    return spawned.error();
  }

  auto impl = std::make_unique<Impl>();
  impl->pid = *spawned;
  impl->stdin_fd = std::exchange(in[1], -1);
  impl->stdout_fd = std::exchange(out[0], -1);
  impl->stderr_fd = std::exchange(err[0], -1);
  SetNonBlocking(impl->stdin_fd);
  SetNonBlocking(impl->stdout_fd);
  SetNonBlocking(impl->stderr_fd);
  // (glibc 2.36's <sys/pidfd.h> cannot be used from C++.)
  impl->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, impl->pid, 0));
  impl->write_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->wait_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->write_wake < 0 || impl->wait_wake < 0) {
    return Error::FromErrno("eventfd: ", errno);  // the child goes with `impl`
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

std::int64_t ChildProcess::Id() const {
  return impl_->pid;
}

Status ChildProcess::WriteInput(std::initializer_list<std::string_view> parts) {
  Impl& s = *impl_;
  std::lock_guard lock(s.write_mu);
  if (s.stdin_fd < 0) return Error("the input is closed", std::make_error_code(std::errc::operation_canceled));
  for (std::string_view part : parts) {
    while (!part.empty()) {
      const ssize_t n = ::write(s.stdin_fd, part.data(), part.size());
      if (n > 0) {
        part.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd fds[2] = {{s.stdin_fd, POLLOUT, 0}, {s.write_wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Error::FromErrno("", errno);
        if (fds[1].revents != 0) {
          return Error("the input is being closed", std::make_error_code(std::errc::operation_canceled));
        }
        continue;
      }
      return Error::FromErrno("", errno);  // EPIPE: the child closed its input
    }
  }
  return {};
}

void ChildProcess::CloseInput() {
  Impl& s = *impl_;
  Signal(s.write_wake);
  std::lock_guard lock(s.write_mu);
  CloseFd(s.stdin_fd);
}

ChildProcess::Ready ChildProcess::Wait(Stream stream, bool or_exit) {
  const Impl& s = *impl_;
  for (;;) {
    pollfd fds[3] = {{s.StreamFd(stream), POLLIN, 0}, {s.wait_wake, POLLIN, 0}, {s.pidfd, POLLIN, 0}};
    const nfds_t count = or_exit && s.pidfd >= 0 ? 3 : 2;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return Ready{.failed = true};
    }
    return Ready{
        .readable = fds[0].revents != 0, .exited = count == 3 && fds[2].revents != 0, .stopped = fds[1].revents != 0};
  }
}

ChildProcess::Read ChildProcess::ReadSome(Stream stream, std::span<char> buffer) {
  const int fd = impl_->StreamFd(stream);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return Read{};
    if (n <= 0) return Read{.ended = true};
    return Read{.bytes = static_cast<std::size_t>(n)};
  }
}

std::optional<ChildExit> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  const Impl& s = *impl_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
    if (info.si_pid == s.pid) return ExitOf(info);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (s.pidfd >= 0) {
      pollfd fds[2] = {{s.pidfd, POLLIN, 0}, {s.wait_wake, POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(left.count()));
      if (fds[1].revents != 0) return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
  }
}

bool ChildProcess::WaitGroupGone(std::chrono::milliseconds timeout) {
  const Impl& s = *impl_;
  const pid_t pgid = s.pid;  // the leader's id names the group
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    const bool leader_gone = (rc == 0 && info.si_pid == s.pid) || (rc != 0 && errno == ECHILD);  // ECHILD: reaped
    if (leader_gone && !GroupHasLiveMembers(pgid)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ChildProcess::TerminateGroup() {
  ::kill(-impl_->pid, SIGTERM);
}

void ChildProcess::KillGroup() {
  ::kill(-impl_->pid, SIGKILL);
}

void ChildProcess::Reap() {
  Impl& s = *impl_;
  if (s.reaped) return;
  int status = 0;
  while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
  }
  s.reaped = true;
}

void ChildProcess::StopWaiting() {
  Signal(impl_->wait_wake);
}

}  // namespace kelvoran::platform
