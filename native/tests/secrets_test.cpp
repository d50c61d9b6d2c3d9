// The secret store against a real keyring: a private D-Bus session bus for
// this test process and gnome-keyring daemons on it, unlocked with a password
// on standard input (or left locked), each with a fresh keyring folder. HOME
// and the XDG folders point into temporary folders: the user's own keyring is
// never touched.
#include <fcntl.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "secrets/secret_store.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_rig.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace kelvoran::secrets {
namespace {

namespace fs = std::filesystem;
using kelvoran::testing::Eventually;
using kelvoran::testing::TempDir;

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// Starts `argv` with the environment changed by `env` (NAME=value entries), its
// standard input from `in` and its output into `log`. Everything the child
// needs is made before the fork: the test process has threads by then.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, const fs::path& log,
            int keep_fd = -1) {
  std::vector<std::string> environment(env);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& x) { return x.starts_with(name); }))
      environment.push_back(entry);
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies takes its daemons along
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (keep_fd >= 0) ::dup2(keep_fd, 3);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  return pid;
}

void Stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

bool SecretServiceOnTheBus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned != FALSE;
}

// One private session bus for the whole test process: GLib keeps its first
// connection to "the session bus" until the process ends. The bus offers no
// services to start on demand, so without a keyring daemon on it there is
// no Secret Service at all.
class SessionBus : public ::testing::Environment {
 public:
  static const std::string& Problem() { return problem_; }
  static const fs::path& Dir() { return dir_->Path(); }

  void SetUp() override {
    home_.emplace();
    dir_.emplace();
    const std::string daemon = FindProgram("dbus-daemon");
    if (daemon.empty() || FindProgram("gnome-keyring-daemon").empty()) {
      problem_ = "dbus-daemon or gnome-keyring-daemon is not installed (scripts/setup installs them)";
      return;
    }
    const fs::path config = Dir() / "bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << Dir().string()
                          << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    int address[2];
    if (::pipe2(address, O_CLOEXEC) != 0) {
      problem_ = "no pipe for the bus address";
      return;
    }
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    bus_ = Spawn({daemon, "--config-file=" + config.string(), "--nofork", "--print-address=3"}, {}, null,
                 Dir() / "bus.log", address[1]);
    ::close(null);
    ::close(address[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; text.find('\n') == std::string::npos && (n = ::read(address[0], buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(address[0]);
    if (text.find('\n') == std::string::npos) {
      problem_ = "the session bus did not start: " + kelvoran::testing::ReadFileText(Dir() / "bus.log");
      return;
    }
    text.resize(text.find('\n'));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", text.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", Dir().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (Dir() / "data").c_str(), 1);
    ::unsetenv("DISPLAY");
  }

  void TearDown() override {
    if (bus_ > 0) {
      // The bus goes before the process: GLib would end the process when its bus closes.
      if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
      }
      Stop(bus_);
    }
    dir_.reset();
    home_.reset();
  }

 private:
  static inline std::string problem_;
  static inline std::optional<TempDir> dir_;
  std::optional<kelvoran::testing::TempHome> home_;
  pid_t bus_ = -1;
};

[[maybe_unused]] const auto* const kBus = ::testing::AddGlobalTestEnvironment(new SessionBus);

// A gnome-keyring daemon on the bus with a keyring folder of its own, unlocked
// with a password or left locked; it goes with the object.
class Keyring {
 public:
  explicit Keyring(bool unlocked) {
    const fs::path home = dir_.Path();
    fs::create_directories(home / "data");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    int password[2];
    if (::pipe2(password, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {FindProgram("gnome-keyring-daemon"), "--foreground", "--components=secrets"};
    if (unlocked) argv.emplace_back("--unlock");
    pid_ = Spawn(argv,
                 {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                  "XDG_RUNTIME_DIR=" + (home / "run").string()},
                 password[0], home / "keyring.log");
    ::close(password[0]);
    if (unlocked) {
      const std::string pw = "rig-password";  // no newline: it would be part of the password
      (void)!::write(password[1], pw.data(), pw.size());
    }
    ::close(password[1]);
    ready_ = Eventually(SecretServiceOnTheBus);
  }
  ~Keyring() {
    Stop(pid_);
    Eventually([] { return !SecretServiceOnTheBus(); });  // the next test finds no leftover
  }
  bool Ready() const { return ready_; }
  std::string Log() const { return kelvoran::testing::ReadFileText(dir_.Path() / "keyring.log"); }
  const fs::path& Dir() const { return dir_.Path(); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SessionBus::Problem().empty()) GTEST_SKIP() << SessionBus::Problem();
  }
  SecretStore store_;
};

// True when some file under `dir` holds `text` as it is.
bool AnyFileHolds(const fs::path& dir, const std::string& text) {
  for (const auto& entry : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(SecretStoreTest, KeepsTheKeyInTheKeyringUntilItIsCleared) {
  Keyring keyring(/*unlocked=*/true);
  ASSERT_TRUE(keyring.Ready()) << keyring.Log();
  kelvoran::testing::LogCapture log;
  const std::string name(kNames[0]);

  auto nothing = store_.Lookup(name);
  ASSERT_TRUE(nothing.ok()) << nothing.error().Message();
  EXPECT_EQ(*nothing, std::nullopt);
  for (const char* key : {"sk-first-3f9a", "sk-second-7c1e"}) {  // the second replaces the first
    auto stored = store_.Store(name, key);
    ASSERT_TRUE(stored.ok()) << stored.error().Message() << "\n" << keyring.Log();
  }
  auto found = store_.Lookup(name);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, "sk-second-7c1e");

  // One item under our schema, labelled for the keyring's own tools; the key itself in no file in the clear.
  const std::string items =
      kelvoran::testing::CommandOutput("secret-tool search --all xdg:schema org.kelvoran.Secret 2>&1");
  EXPECT_THAT(items, ::testing::HasSubstr("label = Kelvoran: customLlmApiKey"));
  EXPECT_THAT(items, ::testing::HasSubstr("attribute.name = customLlmApiKey"));
  EXPECT_EQ(kelvoran::testing::CommandOutput(
                "secret-tool search --all xdg:schema org.kelvoran.Secret 2>&1 | grep -c '^\\[/'"),
            "1\n");
  EXPECT_FALSE(AnyFileHolds(keyring.Dir(), "sk-second-7c1e"));
  EXPECT_FALSE(AnyFileHolds(SessionBus::Dir(), "sk-second-7c1e"));

  auto removed = store_.Clear(name);
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_TRUE(*removed);
  auto after = store_.Lookup(name);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, std::nullopt);
  auto again = store_.Clear(name);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);

  EXPECT_TRUE(log.Contains("Secret stored"));
  EXPECT_FALSE(log.Contains("sk-first")) << log.All();
  EXPECT_FALSE(log.Contains("sk-second")) << log.All();
}

TEST_F(SecretStoreTest, NamesThePageDoesNotUseAreRefused) {
  Keyring keyring(/*unlocked=*/true);
  ASSERT_TRUE(keyring.Ready()) << keyring.Log();
  for (const char* name : {"", "token", "customLlmApiKey ", "customllmapikey", "name"}) {
    const std::string refusal = "SecretStore: the name \"" + std::string(name) + "\" is not one the program keeps";
    auto stored = store_.Store(name, "v");
    ASSERT_FALSE(stored.ok()) << name;
    EXPECT_EQ(stored.error().Message(), refusal);
    auto found = store_.Lookup(name);
    ASSERT_FALSE(found.ok()) << name;
    EXPECT_EQ(found.error().Message(), refusal);
    auto removed = store_.Clear(name);
    ASSERT_FALSE(removed.ok()) << name;
    EXPECT_EQ(removed.error().Message(), refusal);
  }
  EXPECT_EQ(kelvoran::testing::CommandOutput("secret-tool search --all xdg:schema org.kelvoran.Secret 2>&1"), "");
}

TEST_F(SecretStoreTest, WithoutAnOpenKeyringTheUserIsToldAndNothingIsKept) {
  const std::string name(kNames[0]);
  const struct {
    const char* situation;
    std::optional<bool> keyring;  // none; or started, unlocked or not
    bool lookup_fails;            // a locked keyring answers "nothing stored"
  } cases[] = {
      {"no Secret Service on the bus", std::nullopt, true},
      {"a keyring that was never unlocked", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    std::optional<Keyring> keyring;
    if (c.keyring) {
      keyring.emplace(*c.keyring);
      ASSERT_TRUE(keyring->Ready()) << keyring->Log();
    }
    kelvoran::testing::LogCapture log;
    auto stored = store_.Store(name, "sk-never-kept");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().Message(), kStoreUnavailable);
    EXPECT_TRUE(log.Contains("Secret not stored"));
    EXPECT_FALSE(log.Contains("sk-never-kept")) << log.All();

    auto found = store_.Lookup(name);
    EXPECT_EQ(found.ok(), !c.lookup_fails);
    if (found.ok()) {
      EXPECT_EQ(*found, std::nullopt);
    } else {
      EXPECT_EQ(found.error().Message(), kUnavailable);
    }
    EXPECT_FALSE(AnyFileHolds(SessionBus::Dir(), "sk-never-kept"));
    if (keyring) {
      EXPECT_FALSE(AnyFileHolds(keyring->Dir(), "sk-never-kept"));
    }
  }
}

}  // namespace
}  // namespace kelvoran::secrets
