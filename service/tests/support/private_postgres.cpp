/*
 * Gives tests a throwaway PostgreSQL server and a new database on request. PrivatePostgres::Start
 * finds the server programs, runs initdb in a fresh temporary folder, then launches the server and
 * polls its pid file until it takes connections, moving to another port if it exits early. Child
 * processes go through Spawn; RunToEnd adds waiting and error text for the short-lived ones,
 * initdb and psql. SharedPostgres keeps one server, or the first failure, for the whole process,
 * and the free NewDatabaseUrl builds on it. The destructor stops the server before deleting its
 * folder.
 */
#include "support/private_postgres.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/loopback_port.hpp"

namespace kelvoran::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSuperuser = "postgres";
constexpr int kPortAttempts = 5;
// Applies to each launch separately. Running out of it ends Start with an error, while a server
// that exits early leads to another attempt.
constexpr std::chrono::seconds kStartPatience{60};

// Who runs initdb and the server: root hands them to the `postgres` user.
struct Identity {
  uid_t uid;
  gid_t gid;
};

// Answers `bin` itself when both programs are there, else an empty path, which callers test with
// empty(). The error_code overloads turn an unreadable or absent folder into "not found" rather
// than an exception.
fs::path HasServer(const fs::path& bin) {
  std::error_code ec;
  return fs::is_regular_file(bin / "initdb", ec) && fs::is_regular_file(bin / "postgres", ec) ? bin : fs::path();
}

// The highest version under /usr/lib/postgresql (Debian's layout), else PATH.
Result<fs::path> FindServerBinaries() {
  std::error_code ec;
  fs::path best;
  long best_version = -1;
  // With `ec`, a missing folder gives an empty loop, and the search falls through to PATH.
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    char* end = nullptr;
    const std::string name = entry.path().filename().string();
    // Compared as numbers, since as text "9" would sort above "16". Only leading digits count, so
    // "9.6" reads as 9, and a name with none leaves `end` at its start and is skipped.
    const long version = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || version <= best_version) continue;
    if (auto bin = HasServer(entry.path() / "bin"); !bin.empty()) {
      // Recorded only once the programs are found, so a higher version's folder without them does
      // not hide a lower, complete one.
      best = bin;
      best_version = version;
    }
  }
  if (!best.empty()) return best;
  if (const char* path = std::getenv("PATH")) {
    std::istringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      // An empty PATH entry means the current directory.
      if (auto bin = HasServer(dir.empty() ? fs::path(".") : fs::path(dir)); !bin.empty()) return bin;
    }
  }
  return Error(
      "PostgreSQL server programs (initdb, postgres) were not found under /usr/lib/postgresql/*/bin or on PATH: "
      "install PostgreSQL (Debian: apt-get install postgresql) to run the PostgreSQL storage tests");
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts `argv` with its output appended to `log`, in `dir`, as `as` when set.
// With `die_with_us`, the child is sent SIGQUIT (PostgreSQL's immediate
// shutdown) when the thread that started it ends, the process's death included.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const fs::path& log, const fs::path& dir,
                    std::optional<Identity> as, bool die_with_us) {
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return Error::FromErrno("open " + log.string() + ": ", errno);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    ::close(log_fd);
    return Error::FromErrno("open /dev/null: ", errno);
  }
  // Built before the fork because allocating is not async-signal-safe. The pointers borrow the
  // strings in `argv`, which must outlive the exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Compared with getppid() in the child: if the parent died before prctl took effect, no death
  // signal would come, so the child quits by itself.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0) ::_exit(126);
    // Groups go first and the user last, because after setuid the process no longer has the right
    // to change its groups.
    if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0)) ::_exit(126);
    // After the change of user, which would clear it.
    if (die_with_us && (::prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || ::getppid() != parent)) ::_exit(126);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // Saved at once, as the close calls below may overwrite errno.
  const int fork_errno = errno;
  ::close(log_fd);
  ::close(null_fd);
  if (pid < 0) return Error::FromErrno("fork: ", fork_errno);
  return pid;
}

// Runs `argv` to its end; an error with its output when it fails.
Status RunToEnd(const std::vector<std::string>& argv, const fs::path& log, const fs::path& dir,
                std::optional<Identity> as) {
  std::error_code ec;
  // Spawn appends, so an old log would otherwise mix into this run's error text.
  fs::remove(log, ec);
  auto pid = Spawn(argv, log, dir, as, false);
  if (!pid) return pid.error();
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as failure too. The message shows the raw wait status, so exit code 1
  // appears as 256.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return Error(fs::path(argv[0]).filename().string() + " failed (status " + std::to_string(status) +
               "): " + ReadText(log));
}

// The eighth line of postmaster.pid reads "ready" once the server takes connections.
bool Ready(const fs::path& data) {
  std::ifstream in(data / "postmaster.pid");
  std::string line;
  for (int i = 0; i < 8 && std::getline(in, line); ++i) {
  }
  // With fewer than eight lines getline fails and `in` is false, so a half-written or absent file
  // means not ready. Matching only the start of the line allows for trailing padding.
  return in && line.rfind("ready", 0) == 0;
}

}  // namespace

Result<std::unique_ptr<PrivatePostgres>> PrivatePostgres::Start() {
  auto bin = FindServerBinaries();
  if (!bin) return bin.error();

  std::optional<Identity> as;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam(kSuperuser);
    if (pw == nullptr) {
      return Error("PostgreSQL refuses to run as root, and there is no 'postgres' user to run it as");
    }
    as = Identity{pw->pw_uid, pw->pw_gid};
  }

  // From here on `pg` owns the folder: once dir_ is set, an early return destroys it and removes
  // the files, with pid_ still -1 so that nothing is signalled.
  std::unique_ptr<PrivatePostgres> pg(new PrivatePostgres);
  pg->bin_ = *bin;
  std::string dir = (fs::temp_directory_path() / "kelvoran-pg-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return Error::FromErrno("mkdtemp: ", errno);
  pg->dir_ = dir;
  // mkdtemp makes the folder for its owner alone, so the server's user could not enter it without
  // this.
  if (as && ::chown(dir.c_str(), as->uid, as->gid) != 0) return Error::FromErrno("chown " + dir + ": ", errno);

  const fs::path data = pg->dir_ / "data";
  if (auto s = RunToEnd({(pg->bin_ / "initdb").string(), "-D", data.string(), "-U", kSuperuser, "-A", "trust", "-E",
                         "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                        pg->dir_ / "initdb.log", pg->dir_, as);
      !s) {
    return Error::Wrap("cannot make a PostgreSQL cluster: ", s.error());
  }

  // A free port may be taken by someone else before the server binds it: try another.
  const fs::path log = pg->dir_ / "server.log";
  // Keeps the latest failed attempt's output for the final error.
  std::string last_log;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    const int port = FreePort();
    if (port == 0) return Error("no free port on 127.0.0.1");
    std::error_code ec;
    fs::remove(log, ec);
    // The cluster is thrown away afterwards, so the durability settings are off for speed. The
    // Unix socket goes in the temporary folder too.
    auto pid = Spawn({(pg->bin_ / "postgres").string(), "-D", data.string(), "-p", std::to_string(port), "-k",
                      pg->dir_.string(), "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c",
                      "synchronous_commit=off", "-c", "full_page_writes=off", "-c", "shared_buffers=32MB"},
                     log, pg->dir_, as, true);
    if (!pid) return pid.error();
    const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
    bool exited = false;
    while (!Ready(data)) {
      int status = 0;
      // WNOHANG answers 0 while the server runs. Its pid comes back only after an exit, which also
      // reaps it.
      if (::waitpid(*pid, &status, WNOHANG) == *pid) {
        exited = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(*pid, SIGQUIT);
        ::waitpid(*pid, &status, 0);
        return Error("the PostgreSQL server did not get ready: " + ReadText(log));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited) {
      // Set only for a server that is ready, so the destructor never signals a pid that was
      // already reaped.
      pg->pid_ = *pid;
      pg->port_ = port;
      return pg;
    }
    last_log = ReadText(log);
  }
  return Error("the PostgreSQL server would not start: " + last_log);
}

PrivatePostgres::~PrivatePostgres() {
  if (pid_ > 0) {
    ::kill(pid_, SIGQUIT);
    int status = 0;
    // The server must be gone before its folder is removed, or it could still be writing there.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Status PrivatePostgres::RunSql(std::string_view database, std::string_view sql) const {
  // Named by thread id, so that calls from several threads do not delete or mix each other's logs.
  const fs::path log = dir_ / ("psql-" + std::to_string(::gettid()) + ".log");
  // psql runs as the current user even under root, since trust authentication accepts the name
  // given by -U. -X skips psqlrc, and ON_ERROR_STOP makes an SQL error a failing exit status.
  return RunToEnd({(bin_ / "psql").string(), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                   std::to_string(port_), "-U", kSuperuser, "-d", std::string(database), "-c", std::string(sql)},
                  log, dir_, std::nullopt);
}

Result<std::string> PrivatePostgres::NewDatabaseUrl() {
  // The atomic increment gives concurrent callers different names, starting at t_1. A failed
  // creation still uses up its number.
  const std::string name = "t_" + std::to_string(++databases_);
  if (auto s = RunSql("postgres", "CREATE DATABASE " + name); !s) return s.error();
  return "postgresql://" + std::string(kSuperuser) + "@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

Result<PrivatePostgres*> SharedPostgres() {
  static std::mutex mu;
  static std::unique_ptr<PrivatePostgres> server;
  static std::optional<Error> failure;
  // Held throughout Start, so callers arriving meanwhile wait and then get the same server or the
  // same error.
  std::lock_guard lock(mu);
  if (server) return server.get();
  if (failure) return *failure;
  auto started = PrivatePostgres::Start();
  if (!started) {
    // Remembered so that later tests fail at once instead of repeating a slow start.
    failure = started.error();
    return *failure;
  }
  server = std::move(*started);
  return server.get();
}

Result<std::string> NewDatabaseUrl() {
  auto pg = SharedPostgres();
  if (!pg) return pg.error();
  return (*pg)->NewDatabaseUrl();
}

}  // namespace kelvoran::testing
