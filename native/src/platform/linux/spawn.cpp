#include "platform/linux/spawn.hpp"

#include "platform/program_path.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace kelvoran::platform::linux_impl {
namespace {

// A child's parent-death signal follows the thread that forked it, not the
// process: children are forked on this thread, which lives as long as the
// process does, so that they die with the process and not with a worker.
class Spawner {
 public:
  static Spawner& Get() {
    static auto* spawner = new Spawner();  // never destroyed: its thread ends with the process
    return *spawner;
  }

  Result<pid_t> Run(std::function<Result<pid_t>()> fork_and_exec) {
    std::packaged_task<Result<pid_t>()> task(std::move(fork_and_exec));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner()
      : thread_([this] {
          for (;;) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return !tasks_.empty(); });
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
          }
        }) {}

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<Result<pid_t>()>> tasks_;
  std::thread thread_;  // last: it starts once the rest is ready
};

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void Child(const SpawnRequest& r, const char* program, char* const* argv, char* const* envp, pid_t parent,
                        int status_fd) {
  if (r.end_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the signal was set
  }
  if (r.own_group) ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for KILL and STOP
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const int wanted[3] = {r.stdin_fd, r.stdout_fd, r.stderr_fd};
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    fds[i] = wanted[i] >= 0 ? wanted[i] : ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
    // Out of the way of 0–2, so that one dup2 does not overwrite another's source.
    if (fds[i] >= 0 && fds[i] < 3) fds[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
  }
  int err = 0;
  for (int i = 0; i < 3 && err == 0; ++i) {
    if (fds[i] < 0 || ::dup2(fds[i], i) < 0) err = errno != 0 ? errno : EBADF;
  }
  if (err == 0) {
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // nothing of ours leaks into the child; the status pipe closes at exec
    ::execve(program, argv, envp);
    err = errno;
  }
  (void)!::write(status_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Result<pid_t> Spawn(const SpawnRequest& request) {
  // Everything the child needs is built before the fork: it may not allocate.
  auto found = FindProgram(request.program, ProgramSearchPath());
  if (!found.ok()) return found.error();
  const std::string program = std::move(*found);
  std::vector<std::string> argv_text = request.argv;
  if (argv_text.empty()) argv_text.push_back(request.program);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = request.env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  return Spawner::Get().Run([&]() -> Result<pid_t> {
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return Error::FromErrno("pipe: ", errno);
    const pid_t parent = ::getpid();
    char* const* env = request.inherit_env ? environ : envp.data();
    const pid_t pid = ::fork();
    if (pid == 0) Child(request, program.c_str(), argv.data(), env, parent, status[1]);
    ::close(status[1]);
    if (pid < 0) {
      const int e = errno;
      ::close(status[0]);
      return Error::FromErrno("fork: ", e);
    }
    // The pipe closes at exec; before that, a failed child writes why.
    int err = 0;
    ssize_t n;
    while ((n = ::read(status[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(status[0]);
    if (n == sizeof err) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return Error::FromErrno("", err);
    }
    return pid;
  });
}

}  // namespace kelvoran::platform::linux_impl
