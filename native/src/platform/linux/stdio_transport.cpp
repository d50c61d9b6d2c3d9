// A tool server run as a child process that speaks JSON-RPC over its standard
// input and output, one message per line.
//
// The child is started with posix_spawn (no shell) in a process group of its
// own, so that ending it also ends whatever it started (npx → node, sh → …).
// Every descriptor but 0, 1 and 2 is closed in the child.
//
// Threads: a reader of standard output (it also watches the process through a
// pidfd and calls the handlers) and a reader of standard error (it logs).
// Send writes under a mutex and never blocks past Close.
//
// Close follows the usual shutdown of a stdio tool server: close its input and
// give it a moment to leave, then SIGTERM to the group, then SIGKILL to the
// group. The leader is reaped only at the very end, so that its process group
// id cannot be reused by an unrelated process while we still signal it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logger/kelvoran_logger.hpp"
#include "mcp/backend_transport.hpp"
#include "platform/linux/spawn.hpp"
#include "platform/program_path.hpp"

extern char** environ;

namespace kelvoran::mcp {
namespace {

using logger::Log;
using Clock = std::chrono::steady_clock;

// How long the server may take to leave once its input is closed, and once it got SIGTERM.
constexpr auto kInputClosedGrace = std::chrono::milliseconds(1000);
constexpr auto kTermGrace = std::chrono::milliseconds(2000);
constexpr auto kKillGrace = std::chrono::milliseconds(1000);
// Longest standard error line kept for the log; the rest of such a line is dropped.
constexpr std::size_t kMaxStderrLine = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

// Writing to a server that has gone must fail with EPIPE, not end this process.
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

// The file that runs for `command`: the command itself when it names a path,
// otherwise the first executable file named so in the PATH of `env` (the
// server's own environment, as the shell would do it).
Result<std::string> ResolveCommand(const std::string& command, const std::vector<std::string>& env) {
  if (command.empty()) return Error("cannot start a server: no command given");
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  auto program = platform::FindProgram(command, path);
  if (!program.ok()) return Error::Wrap("cannot start \"" + command + "\": ", program.error());
  return program;
}

std::string DescribeExit(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return "the server process exited with status " + std::to_string(info.si_status);
    case CLD_KILLED:
    case CLD_DUMPED:
      return "the server process was killed by signal " + std::to_string(info.si_status) + " (" +
             ::strsignal(info.si_status) + ")";
    default:
      return "the server process ended";
  }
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

class StdioTransport final : public BackendTransport {
 public:
  explicit StdioTransport(ProcessSpec spec) : state_(std::make_shared<State>()) { state_->spec = std::move(spec); }
  ~StdioTransport() override { Close(); }

  void SetHandlers(MessageHandler on_message, ClosedHandler on_closed) override {
    state_->on_message = std::move(on_message);
    state_->on_closed = std::move(on_closed);
  }

  Status Start() override;
  Status Send(const std::string& message) override;
  void Close() override;

 private:
  struct State {
    ProcessSpec spec;
    MessageHandler on_message;
    ClosedHandler on_closed;

    pid_t pid = -1;
    int pidfd = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    int write_wake = -1;   // signalled by Close: a blocked Send gives up
    int reader_wake = -1;  // signalled by Close once the process is gone: the readers stop

    std::mutex write_mu;  // guards stdin_fd and keeps messages whole
    std::atomic<bool> closing{false};
    std::atomic<bool> gone{false};  // the server has ended by itself

    ~State() {
      for (int* fd : {&pidfd, &stdin_fd, &stdout_fd, &stderr_fd, &write_wake, &reader_wake}) CloseFd(*fd);
    }

    void ReadStdout();
    void ReadStderr();
    void LogStderrLine(std::string_view line, bool truncated) const;
    // Waits for the process to end (without reaping it) for at most `timeout`; true when it has.
    std::optional<siginfo_t> WaitExit(std::chrono::milliseconds timeout) const;
  };

  std::shared_ptr<State> state_;
  std::mutex lifecycle_mu_;
  bool started_ = false;
  bool closed_ = false;
  std::thread stdout_thread_;
  std::thread stderr_thread_;
};

Status StdioTransport::Start() {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (closed_) return Error("cannot start a closed transport");
  if (started_) return Error("the server is already started");
  IgnoreSigpipe();
  State& s = *state_;

  const std::vector<std::string> env = MergedEnvironment(s.spec.env);
  auto program = ResolveCommand(s.spec.command, env);
  if (!program) return program.error();

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) CloseFd(*fd);
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close_pipes();
    return Error::FromErrno("cannot start \"" + s.spec.command + "\": pipe: ", e);
  }

  // A group of its own, so that what it starts ends with it; killed with this process.
  platform::linux_impl::SpawnRequest request;
  request.program = *program;
  request.argv.push_back(s.spec.command);
  request.argv.insert(request.argv.end(), s.spec.args.begin(), s.spec.args.end());
  request.env = env;
  request.inherit_env = false;
  request.stdin_fd = in[0];
  request.stdout_fd = out[1];
  request.stderr_fd = err[1];
  request.own_group = true;
  const auto spawned = platform::linux_impl::Spawn(request);
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (!spawned.ok()) {
    close_pipes();
    return Error::Wrap("cannot start \"" + s.spec.command + "\": ", spawned.error());
  }
  const pid_t pid = *spawned;

  s.pid = pid;
  s.stdin_fd = in[1];
  s.stdout_fd = out[0];
  s.stderr_fd = err[0];
  SetNonBlocking(s.stdin_fd);
  SetNonBlocking(s.stdout_fd);
  SetNonBlocking(s.stderr_fd);
  // (glibc 2.36's <sys/pidfd.h> cannot be used from C++.) -1 on old kernels: then only the end of the output tells.
  s.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  s.write_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.reader_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  started_ = true;
  if (s.write_wake < 0 || s.reader_wake < 0) {
    const int e = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    s.pid = -1;
    return Error::FromErrno("cannot start \"" + s.spec.command + "\": eventfd: ", e);
  }

  Log().WithFields({{"server", s.spec.log_name}, {"pid", pid}, {"command", s.spec.command}}).Info("MCP server started");
  stdout_thread_ = std::thread([state = state_] { state->ReadStdout(); });
  stderr_thread_ = std::thread([state = state_] { state->ReadStderr(); });
  return {};
}

Status StdioTransport::Send(const std::string& message) {
  State& s = *state_;
  if (message.find('\n') != std::string::npos)
    return Error("a message for a stdio server must not contain a line break");
  std::lock_guard lock(s.write_mu);
  if (s.stdin_fd < 0 || s.closing || s.gone) return Error("the server is not running");
  // One write for message and line end in the common case; partial writes are resumed.
  std::string_view parts[2] = {message, "\n"};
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
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Error::FromErrno("cannot write to the server: ", errno);
        if (fds[1].revents != 0) return Error("the server is being closed");
        continue;
      }
      return Error::FromErrno("cannot write to the server: ", errno);  // EPIPE: it closed its input
    }
  }
  return {};
}

std::optional<siginfo_t> StdioTransport::State::WaitExit(std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
    if (info.si_pid == pid) return info;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd >= 0) {
      pollfd fds[2] = {{pidfd, POLLIN, 0}, {reader_wake, POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(left.count()));
      if (fds[1].revents != 0) return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
  }
}

void StdioTransport::State::ReadStdout() {
  std::string pending;      // bytes after the last line end
  std::size_t scanned = 0;  // how much of `pending` holds no line end
  std::vector<char> buf(kReadChunk);
  bool output_ended = false;
  bool exited = false;

  auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || closing) return;
    if (on_message) on_message(std::move(line));
  };
  // Reads what is there now; false at the end of the output.
  auto read_available = [&]() -> bool {
    for (;;) {
      const ssize_t n = ::read(stdout_fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) return false;
      pending.append(buf.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
        deliver(pending.substr(start, nl - start));
        start = nl + 1;
      }
      if (start > 0) pending.erase(0, start);
      scanned = pending.size();
    }
  };

  for (;;) {
    pollfd fds[3] = {{stdout_fd, POLLIN, 0}, {reader_wake, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const nfds_t count = pidfd >= 0 ? 3 : 2;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;  // Close: it says why itself
    if (fds[0].revents != 0 && !read_available()) output_ended = true;
    if (count == 3 && fds[2].revents != 0) exited = true;
    if (output_ended || exited) break;
  }
  // What the server wrote before it went is still delivered.
  if (!output_ended) read_available();
  if (!pending.empty()) deliver(std::move(pending));
  // The output usually ends with the process: wait a moment to tell why.
  const auto exit_info = WaitExit(exited ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1000));
  if (closing) return;
  const std::string why = exit_info ? DescribeExit(*exit_info) : "the server closed its standard output";
  gone = true;  // from now on Send fails, even if the process still reads
  Log().WithFields({{"server", spec.log_name}, {"pid", pid}}).Info("MCP server ended: " + why);
  if (on_closed && !closing) on_closed(Error(why));
}

void StdioTransport::State::LogStderrLine(std::string_view line, bool truncated) const {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  std::string text = "MCP server \"" + spec.log_name + "\": ";
  text.append(line);
  if (truncated) text += " … (line cut)";
  Log().Info(text);
}

void StdioTransport::State::ReadStderr() {
  std::string line;
  bool dropping = false;  // inside a line that was too long: skip to its end
  std::vector<char> buf(kReadChunk);
  for (;;) {
    pollfd fds[2] = {{stderr_fd, POLLIN, 0}, {reader_wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) break;  // Close is done with the process
    const ssize_t n = ::read(stderr_fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (!dropping) {
        const std::size_t room = kMaxStderrLine - line.size();
        line.append(piece.substr(0, room));
        if (piece.size() > room) {
          LogStderrLine(line, true);
          line.clear();
          dropping = true;
        }
      }
      if (nl == std::string_view::npos) break;
      if (!dropping) LogStderrLine(line, false);
      line.clear();
      dropping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!dropping) LogStderrLine(line, false);
}

void StdioTransport::Close() {
  std::unique_lock lifecycle(lifecycle_mu_);
  if (closed_) return;
  closed_ = true;
  State& s = *state_;
  s.closing = true;
  if (!started_ || s.pid < 0) return;

  // 1. Close its input: a well-behaved server leaves on its own.
  Signal(s.write_wake);
  {
    std::lock_guard lock(s.write_mu);
    CloseFd(s.stdin_fd);
  }
  const pid_t pgid = s.pid;  // the leader's id names the group
  auto group_gone = [&](std::chrono::milliseconds grace) {
    const auto deadline = Clock::now() + grace;
    for (;;) {
      siginfo_t info{};
      const int rc = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT);
      const bool leader_gone = (rc == 0 && info.si_pid == s.pid) || (rc != 0 && errno == ECHILD);  // ECHILD: reaped
      if (leader_gone && !GroupHasLiveMembers(pgid)) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  bool gone = group_gone(kInputClosedGrace);
  // 2. SIGTERM to the whole group, 3. SIGKILL to what is left.
  if (!gone) {
    ::kill(-pgid, SIGTERM);
    gone = group_gone(kTermGrace);
  }
  if (!gone) {
    Log()
        .WithFields({{"server", s.spec.log_name}, {"pid", s.pid}})
        .Warning("MCP server did not stop on SIGTERM; killing it");
    ::kill(-pgid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // SIGKILL is delivered in a moment, not by kill(): when Close returns, nothing of the group runs.
  if (!gone && !group_gone(kKillGrace)) {
    Log().WithFields({{"server", s.spec.log_name}, {"pgid", pgid}}).Warning("MCP server processes survived SIGKILL");
  }
  Log().WithFields({{"server", s.spec.log_name}, {"pid", s.pid}}).Info("MCP server stopped");

  // The readers stop; a reader that is the caller (Close from a handler) finishes on its own.
  Signal(s.reader_wake);
  for (std::thread* t : {&stdout_thread_, &stderr_thread_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

}  // namespace

std::unique_ptr<BackendTransport> MakeStdioTransport(ProcessSpec spec) {
  return std::make_unique<StdioTransport>(std::move(spec));
}

}  // namespace kelvoran::mcp
