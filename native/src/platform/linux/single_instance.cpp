// Single instance on Linux: flock on <dir>/kelvoran-<id>.lock marks the first
// instance for as long as it lives (the kernel drops the lock when it dies, so
// a killed instance never blocks the next start); the first instance listens
// on <dir>/kelvoran-<id>.sock, where a later start sends one JSON line
// {"args":[…],"workingDirectory":"…"} and waits for "ok".
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/channel.hpp"
#include "core/worker_group.hpp"
#include "platform/home_directory.hpp"

namespace kelvoran::platform {
namespace fs = std::filesystem;

namespace {

struct Handover {
  std::vector<std::string> args;
  std::string working_directory;
};

Result<sockaddr_un> SocketAddress(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // sun_path needs room for the closing NUL too: with Linux's 108 bytes, a path of 107 still fits.
  if (p.size() >= sizeof addr.sun_path) return Error("single-instance socket path is too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE, which by
    // default ends the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to a newline (excluded), waiting at most `timeout` in all.
std::optional<std::string> ReadLine(int fd, std::chrono::milliseconds timeout, std::size_t max = 1 << 20) {
  // One deadline covers the whole line, so a peer that sends a byte now and then does not stretch
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // When the peer closes after some bytes, what has come so far counts as the line.
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    line.append(buf, static_cast<std::size_t>(n));
    if (const auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    if (line.size() > max) return std::nullopt;
  }
}

std::string CurrentDirectory() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

// Two workers share this state: AcceptLoop reads requests and puts them into the queue, HandleLoop
// takes them out and runs the handler, which therefore never runs on the accepting thread.
struct SingleInstance::Impl {
  int lock_fd = -1;
  int listen_fd = -1;
  fs::path socket_path;
  Handler handler;
  DroppedHandler dropped;
  Channel<Handover> queue{64};
  WorkerGroup workers;

  ~Impl() {
    // The stop comes first, so that the accept loop, woken by the shutdown of its socket, leaves
    // instead of polling again. The descriptors are closed only after both workers have ended, as
    // they may be in use until then.
    workers.RequestStop();
    queue.Close();
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
    workers.Wait();
    if (listen_fd >= 0) {
      ::close(listen_fd);
      ::unlink(socket_path.c_str());
    }
    // The lock goes last: once it is free, a new instance may bind the same path, and the unlink
    // above would then remove that instance's socket.
    if (lock_fd >= 0) ::close(lock_fd);
  }

  void AcceptLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listen_fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 200);
      if (r <= 0) continue;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Clients are served one after another; five seconds bound what a silent one can take.
      auto line = ReadLine(fd, std::chrono::seconds(5));
      if (line) {
        try {
          const auto j = nlohmann::json::parse(*line);
          // A missing "args" or a wrong type throws and goes to `dropped`, and the client gets no
          // ok; the working directory may be absent. The ok says that the request was understood,
          // not that the handler has run.
          Handover h{j.at("args").get<std::vector<std::string>>(), j.value("workingDirectory", std::string())};
          WriteAll(fd, "ok\n");
          queue.Push(std::move(h), stop);
        } catch (const std::exception& e) {
          if (dropped) dropped(e.what());
        }
      }
      ::close(fd);
    }
  }

  void HandleLoop(std::stop_token stop) {
    while (auto h = queue.Pop(stop)) handler(h->args, h->working_directory);
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

fs::path SingleInstance::RuntimeDirectory() {
  // An empty variable counts as unset.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') return xdg;
  auto home = platform::UserHomeDirectory();
  return (home.ok() ? *home : fs::path(".")) / ".kelvoran";
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& id,
                                                                const std::vector<std::string>& args, Handler handler,
                                                                bool& is_first, DroppedHandler dropped) {
  const fs::path dir = RuntimeDirectory();
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path lock_path = dir / ("kelvoran-" + id + ".lock");
  const fs::path socket_path = dir / ("kelvoran-" + id + ".sock");
  auto addr = SocketAddress(socket_path);
  if (!addr.ok()) return addr.error();

  auto impl = std::make_unique<Impl>();
  // O_CLOEXEC matters for the lock: a started program that inherited the descriptor would keep it
  // held after this process is gone.
  impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (impl->lock_fd < 0) return Error::FromErrno("single instance: open " + lock_path.string() + ": ", errno);

  if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) == 0) {
    // First instance. A socket file left by a killed instance is stale: replace it.
    is_first = true;
    ::unlink(socket_path.c_str());
    impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0) return Error::FromErrno("single instance: socket: ", errno);
    // bind creates the socket file with mode 0777 less the mask, here 0700, which keeps other
    // ordinary users from connecting. The mask belongs to the whole process, so it is put back at
    // once.
    const mode_t old_mask = ::umask(0077);
    const int bound = ::bind(impl->listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
    ::umask(old_mask);
    if (bound != 0) return Error::FromErrno("single instance: bind " + socket_path.string() + ": ", errno);
    if (::listen(impl->listen_fd, 16) != 0) return Error::FromErrno("single instance: listen: ", errno);
    impl->socket_path = socket_path;
    impl->handler = std::move(handler);
    impl->dropped = std::move(dropped);
    // The Impl stays at its address when the unique_ptr moves on, so the workers can keep the
    // plain pointer. The fields they read are set before they start.
    Impl* raw = impl.get();
    raw->workers.Go([raw](std::stop_token stop) { raw->AcceptLoop(stop); });
    raw->workers.Go([raw](std::stop_token stop) { raw->HandleLoop(stop); });
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
  }
  if (errno != EWOULDBLOCK) return Error::FromErrno("single instance: lock " + lock_path.string() + ": ", errno);

  // A running instance holds the lock: hand over. It may still be starting, so
  // give its socket a moment to appear.
  is_first = false;
  // Without indentation the message stays on one line, as newlines within strings are escaped;
  // bytes that are not UTF-8 are replaced instead of making dump throw.
  const std::string message =
      nlohmann::json{{"args", args}, {"workingDirectory", CurrentDirectory()}}.dump(-1, ' ', false,
                                                                                   nlohmann::json::error_handler_t::replace) +
      "\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int last_errno = 0;
  // A failed connect is tried again every 50 ms for five seconds; once connected, there is no
  // second try.
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::FromErrno("single instance: socket: ", errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0) {
      const bool sent = WriteAll(fd, message);
      const auto answer = sent ? ReadLine(fd, std::chrono::seconds(5)) : std::nullopt;
      ::close(fd);
      // A null pointer with is_first false tells the caller that the running instance has taken
      // the arguments.
      if (answer && *answer == "ok") return std::unique_ptr<SingleInstance>();
      return Error("single instance: the running instance did not take the hand-over");
    }
    // Saved before close, which may change errno.
    last_errno = errno;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error::FromErrno("single instance: cannot reach the running instance: ", last_errno);
}

}  // namespace kelvoran::platform
