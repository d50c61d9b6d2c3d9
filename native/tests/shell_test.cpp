/*
 * Tests what stands between the web page and the native side: the message bridge, the judgement of
 * addresses, the lookup of assets, and the hand-over from a later start to the running instance.
 * Bridge tests pass JSON text to HandleMessage as a page would and read the answers from a
 * recording page, waiting for them because calls may finish later and in another order. Navigation
 * and asset tests are mostly tables of input and outcome. Single-instance tests point
 * XDG_RUNTIME_DIR at a temporary directory and fork children to play the other process.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/navigation.hpp"
#include "platform/single_instance.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "support/unix_socket.hpp"

namespace kelvoran::shell {
namespace {

using namespace std::chrono_literals;
using kelvoran::testing::Eventually;
using json = Json;
using platform::SingleInstance;

// A page that records what the bridge sends it.
class RecordingPage final : public PageConnection {
 public:
  // Answers may arrive from other threads, hence the lock. Parsing here also means that whatever
  // the bridge sends has to be valid JSON.
  void Send(std::string message) override {
    std::lock_guard lock(mu_);
    messages_.push_back(json::parse(message));
    cv_.notify_all();
  }
  // Waits until `n` messages have arrived.
  std::vector<json> WaitFor(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    // On timeout this returns what has arrived, which may be fewer than n messages, so callers
    // check the size before they index.
    cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
    return messages_;
  }
  // Does not wait: meant for counting what is already there or for checking that nothing came.
  std::vector<json> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  // Guards messages_; both readers hand out copies made under it, so a test can look at them while
  // more messages arrive.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> messages_;
};

// Builds the message a page sends to call a bound method. The list of pairs turns into a JSON
// object, so Call(2, "main.App", "Fast") has "id":2 and "args":[].
json Call(int id, const std::string& object, const std::string& method, json args = json::array()) {
  return {{"type", "call"}, {"id", id}, {"object", object}, {"method", method}, {"args", std::move(args)}};
}

TEST(Bridge, CallsAnswerWithTheResultOrTheErrorText) {
  Bridge bridge;
  bridge.Bind("info.AppInfo", "AppVersionInfo", [](const json&) -> Result<json> {
    return json{{"Version", "develop"}, {"Commit", ""}, {"BuildDate", ""}};
  });
  bridge.Bind("settings.SettingsService", "SetSetting", [](const json& args) -> Result<json> {
    if (!args[1].is_string()) return Error("scheme must be a string");
    return json();
  });
  // An exception must not escape the bridge: it has to reach the page as an error reply, with the
  // method's name in front of its text.
  bridge.Bind("main.App", "Throws", [](const json&) -> Result<json> { throw std::runtime_error("boom"); });
  auto page = std::make_shared<RecordingPage>();
  bridge.AddPage(page);

  bridge.HandleMessage(page, Call(1, "info.AppInfo", "AppVersionInfo").dump());
  auto got = page->WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], json::parse(R"({"type":"reply","id":1,"ok":true,"result":{"Version":"develop","Commit":"","BuildDate":""}})"));

  // Four ways to fail: an error returned by the handler, passed on word for word; an unknown
  // method; an exception; and args that are not a list. The last calls the throwing method but
  // expects no "boom", so the arguments are refused before the handler runs.
  const struct {
    json message;
    std::string error;
  } failures[] = {
      {Call(2, "settings.SettingsService", "SetSetting", json::array({"scheme", 5})), "scheme must be a string"},
      {Call(3, "settings.SettingsService", "Nope"), "unknown method settings.SettingsService.Nope"},
      {Call(4, "main.App", "Throws"), "main.App.Throws: boom"},
      {json{{"type", "call"}, {"id", 5}, {"object", "main.App"}, {"method", "Throws"}, {"args", "x"}},
       "main.App.Throws: args must be a list"},
  };
  for (const auto& f : failures) {
    // Messages are sent one at a time, so waiting for one more than before makes back() the reply
    // to this very message.
    const std::size_t before = page->Messages().size();
    bridge.HandleMessage(page, f.message.dump());
    const auto all = page->WaitFor(before + 1);
    ASSERT_GT(all.size(), before);
    EXPECT_EQ(all.back()["ok"], false);
    EXPECT_EQ(all.back()["id"], f.message["id"]);
    EXPECT_EQ(all.back()["error"], f.error);
  }
}

TEST(Bridge, ASlowCallDoesNotHoldUpTheNextOne) {
  Bridge bridge;
  std::promise<void> release;
  // A shared future can be copied along with the lambda, while a plain one can only be moved.
  auto released = release.get_future().share();
  bridge.Bind("main.App", "Slow", [released](const json&) -> Result<json> {
    released.wait();
    return json("slow");
  });
  bridge.Bind("main.App", "Fast", [](const json&) -> Result<json> { return json("fast"); });
  // This page is never added to the bridge; replies go to the page passed with the message, and
  // only events need AddPage.
  auto page = std::make_shared<RecordingPage>();
  // Slow goes first and blocks until released. If calls ran one after another, Fast would get no
  // answer, and the wait below would time out with an empty list.
  bridge.HandleMessage(page, Call(1, "main.App", "Slow").dump());
  bridge.HandleMessage(page, Call(2, "main.App", "Fast").dump());
  auto first = page->WaitFor(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["result"], "fast");
  // Released only after the fast reply was seen, which fixes the order of the two answers.
  release.set_value();
  auto both = page->WaitFor(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1]["result"], "slow");
}

TEST(Bridge, EventsReachNativeListenersAndEveryPage) {
  Bridge bridge;
  auto a = std::make_shared<RecordingPage>();
  auto b = std::make_shared<RecordingPage>();
  bridge.AddPage(a);
  bridge.AddPage(b);
  std::vector<json> native;
  // The vector has no lock and is read right after HandleMessage, so this test relies on native
  // listeners having run by the time it returns.
  const int id = bridge.OnEvent("OnLoginSuccess", [&](const json& args) { native.push_back(args); });

  // A page emits: native listeners, then every page (the sender too), then the sender's reply.
  bridge.HandleMessage(a, json{{"type", "emit"}, {"id", 7}, {"name", "OnLoginSuccess"}, {"data", {1, "x"}}}.dump());
  ASSERT_EQ(native.size(), 1u);
  EXPECT_EQ(native[0], json::array({1, "x"}));
  const auto on_a = a->WaitFor(2);
  ASSERT_EQ(on_a.size(), 2u);
  EXPECT_EQ(on_a[0], json::parse(R"({"type":"event","name":"OnLoginSuccess","data":[1,"x"]})"));
  EXPECT_EQ(on_a[1]["type"], "reply");
  EXPECT_EQ(b->WaitFor(1).at(0)["name"], "OnLoginSuccess");

  // The native side emits: every page gets it; a removed page and a removed listener get nothing.
  bridge.RemovePage(b.get());
  // Listeners are removed by the id that OnEvent returned.
  bridge.OffEvent(id);
  bridge.EmitEvent("TokenExchanged", json::array({json{{"access_token", "t"}}}));
  EXPECT_EQ(a->WaitFor(3).at(2), json::parse(R"({"type":"event","name":"TokenExchanged","data":[{"access_token":"t"}]})"));
  // This emit carries no id, so it asks for no reply. Neither the removed listener nor the removed
  // page may notice it: their counts stay at 1.
  bridge.HandleMessage(a, json{{"type", "emit"}, {"name", "OnLoginSuccess"}, {"data", json::array()}}.dump());
  EXPECT_EQ(native.size(), 1u);
  EXPECT_EQ(b->Messages().size(), 1u);
  EXPECT_EQ(bridge.PageCount(), 1u);
}

TEST(Bridge, AMethodBoundForPagesAnswersItsCallerAloneAndHearsWhenAPageGoes) {
  Bridge bridge;
  auto a = std::make_shared<RecordingPage>();
  auto b = std::make_shared<RecordingPage>();
  bridge.AddPage(a);
  bridge.AddPage(b);
  // Unlike Bind, this passes the calling page to the handler, which can then send events to that
  // page alone.
  bridge.BindForPage("main.App", "Ping",
                     [](const json& args, const std::shared_ptr<PageConnection>& page) -> Result<json> {
                       // Sent while the handler is still running, so the event reaches the page
                       // before the reply made from its return value.
                       Bridge::EmitEventTo(*page, "pong", args);
                       return json("sent");
                     });
  std::vector<const PageConnection*> gone;
  // The listener only compares the pointer here; a and b keep both pages alive until the end of
  // the test.
  const int listener = bridge.OnPageGone([&](const PageConnection* page) { gone.push_back(page); });

  bridge.HandleMessage(b, Call(1, "main.App", "Ping", json::array({7})).dump());
  const auto on_b = b->WaitFor(2);
  ASSERT_EQ(on_b.size(), 2u);
  EXPECT_EQ(on_b[0], json::parse(R"({"type":"event","name":"pong","data":[7]})"));
  EXPECT_EQ(on_b[1]["result"], "sent");
  // Both pages are registered, but b made the call, so nothing may show up at a.
  EXPECT_TRUE(a->Messages().empty());

  EXPECT_TRUE(bridge.HasPage(a.get()));
  bridge.RemovePage(a.get());
  EXPECT_FALSE(bridge.HasPage(a.get()));
  EXPECT_EQ(gone, std::vector<const PageConnection*>{a.get()});
  // With the listener off, removing b goes unreported and gone stays at one entry.
  bridge.OffPageGone(listener);
  bridge.RemovePage(b.get());
  EXPECT_EQ(gone.size(), 1u);
}

TEST(Bridge, MalformedMessagesAreDropped) {
  Bridge bridge;
  auto page = std::make_shared<RecordingPage>();
  for (const char* bad : {"not json", "[1,2]", R"({"type":"teleport","id":1})"}) bridge.HandleMessage(page, bad);
  // An id alone does not earn an answer: "teleport" above has one too and is dropped. This message
  // has a known type and a bad name, so its sender is told.
  bridge.HandleMessage(page, json{{"type", "emit"}, {"id", 9}, {"name", 5}}.dump());
  const auto got = page->WaitFor(1, 200ms);
  ASSERT_EQ(got.size(), 1u);  // only the bad emit, which carried an id, is answered
  EXPECT_EQ(got[0]["error"], "emit: the event name must be a string");
}

TEST(Navigation, OnlyTheAppsOwnPagesAreShownAndWebAddressesGoToTheBrowser) {
  const struct {
    const char* address;
    NavigationVerdict verdict;
  } cases[] = {
      {"kelvoran-app://main/", NavigationVerdict::kShow},
      {"kelvoran-app://main/conversation?x=1#top", NavigationVerdict::kShow},
      {"KELVORAN-APP://MAIN/", NavigationVerdict::kShow},
      {"about:srcdoc", NavigationVerdict::kShow},
      {"kelvoran-app://main.example.org/", NavigationVerdict::kRefuse},
      {"kelvoran-app://main@example.org/", NavigationVerdict::kRefuse},
      {"kelvoran-app://other/", NavigationVerdict::kRefuse},
      {"https://example.org/", NavigationVerdict::kOpenInBrowser},
      {"HTTP://example.org/a?b", NavigationVerdict::kOpenInBrowser},
      {"file:///etc/passwd", NavigationVerdict::kRefuse},
      {"data:text/html,<b>x</b>", NavigationVerdict::kRefuse},
      {"javascript:alert(1)", NavigationVerdict::kRefuse},
      {"about:blank", NavigationVerdict::kRefuse},
      {"kelvoran://auth/callback?code=1", NavigationVerdict::kRefuse},
      {"", NavigationVerdict::kRefuse},
  };
  for (const auto& c : cases) EXPECT_EQ(JudgeNavigation(c.address), c.verdict) << c.address;
  // Query and fragment may carry login codes, so they are cut before logging.
  EXPECT_EQ(AddressForLog("https://example.org/cb?code=secret#frag"), "https://example.org/cb");
  // The cut is at whichever of ? and # comes first; cutting at ? alone would leave "#b" in the
  // log.
  EXPECT_EQ(AddressForLog("https://example.org/a#b?c"), "https://example.org/a");
}

TEST(AssetSource, ResolvesFilesAndFallsBackToThePageForRoutes) {
  auto bytes = [](std::string s) { return std::vector<unsigned char>(s.begin(), s.end()); };
  const auto assets = AssetSource::FromFiles({{"/index.html", bytes("<html>")},
                                              {"/assets/index-1.js", bytes("js")},
                                              {"/assets/index-1.css", bytes("css")},
                                              {"/assets/KaTeX_Main.woff2", bytes("font")}});
  // An empty file means that nothing is found. Unknown paths without a file extension are taken
  // for page routes and get index.html, while a missing file such as "/assets/missing.js" must not
  // be answered with HTML.
  const struct {
    std::string path;
    std::optional<std::string> file;
    std::string mime;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/suspense", "/index.html", "text/html"},          // a route, reloaded
      {"/auth_success", "/index.html", "text/html"},
      {"/a/b", "/index.html", "text/html"},
      {"/assets/index-1.js", "/assets/index-1.js", "text/javascript"},
      {"/assets/index-1.css", "/assets/index-1.css", "text/css"},
      {"/assets/KaTeX_Main.woff2", "/assets/KaTeX_Main.woff2", "font/woff2"},
      {"/assets/missing.js", std::nullopt, ""},          // a missing asset stays missing
      {"/favicon.ico", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto f = assets.Resolve(c.path);
    // Compares presence first, so that the fields below are read only when there is a file.
    ASSERT_EQ(f.has_value(), c.file.has_value()) << c.path;
    if (!f) continue;
    EXPECT_EQ(f->path, *c.file) << c.path;
    EXPECT_EQ(f->mime, c.mime) << c.path;
  }
  EXPECT_EQ(MimeTypeFor("x.mjs"), "text/javascript");
  EXPECT_EQ(MimeTypeFor("x.svg"), "image/svg+xml");
  // An unknown extension falls back to the general binary type.
  EXPECT_EQ(MimeTypeFor("x.unknown"), "application/octet-stream");
}

TEST(AssetSource, TheBuiltPageIsEmbedded) {
  const auto assets = AssetSource::Embedded();
  const auto index = assets.Resolve("/");
  ASSERT_TRUE(index.has_value());
  // Built with an explicit length, since the embedded data is not taken to end in a zero byte.
  const std::string html(reinterpret_cast<const char*>(index->data), index->size);
  EXPECT_NE(html.find("<title>Kelvoran</title>"), std::string::npos);
  // Every script the page names is embedded and served as JavaScript.
  std::size_t pos = 0;
  int scripts = 0;
  while ((pos = html.find("src=\"/assets/", pos)) != std::string::npos) {
    // Skips the five characters of src=" so that the path starts at its slash and runs up to the
    // closing quote.
    const auto start = pos + 5;
    const auto end = html.find('"', start);
    const auto script = assets.Resolve(html.substr(start, end - start));
    ASSERT_TRUE(script.has_value()) << html.substr(start, end - start);
    EXPECT_EQ(script->mime, "text/javascript");
    ++scripts;
    // Goes on after this path; without it find would return the same match forever.
    pos = end;
  }
  // Without this the test would pass on a page where the search matched nothing and the loop never
  // ran.
  EXPECT_GE(scripts, 1);
}

// Gives each test its own runtime directory, where the instance's socket is created, so that tests
// don't meet each other's instances.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before setenv, which may invalidate the pointer from getenv. The optional tells a
    // variable that was not set from one that was empty.
    old_ = std::getenv("XDG_RUNTIME_DIR") ? std::optional<std::string>(std::getenv("XDG_RUNTIME_DIR")) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", dir_.Path().c_str(), 1);
  }
  void TearDown() override {
    // Puts the environment back as it was, removing the variable if it did not exist before.
    if (old_) ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
  }
  // Runs Acquire in a child process; returns its exit status (0: handed over, 3: became first).
  int StartChild(const std::vector<std::string>& args, const std::string& cwd) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::chdir(cwd.c_str());
      // Starts as false, so only Acquire can make the child report 3. Status 2 stands for a failed
      // Acquire, and _exit ends the child before it can return into the test.
      bool first = false;
      auto r = SingleInstance::Acquire(kId, args, [](auto&, auto&) {}, first);
      ::_exit(!r.ok() ? 2 : first ? 3 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 100 plus its number, such as 109 for SIGKILL, which can't
    // be mistaken for 0, 2 or 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }

  // Parent and children must use the same id, as it becomes part of the socket's file name.
  static constexpr const char* kId = "0b1e7c52-test-4d2a-8f00-single";
  kelvoran::testing::TempDir dir_;
  std::optional<std::string> old_;
};

TEST_F(SingleInstanceTest, ALaterStartHandsOverItsArgumentsInOrder) {
  // Declared before the instance and so destroyed after it, because its callback refers to all
  // three.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> got;
  bool first = false;
  auto instance = SingleInstance::Acquire(
      kId, {},
      [&](const std::vector<std::string>& args, const std::string& wd) {
        std::lock_guard lock(mu);
        got.emplace_back(args, wd);
        cv.notify_all();
      },
      first);
  ASSERT_TRUE(instance.ok()) << instance.error().Message();
  ASSERT_TRUE(first);

  // StartChild waits for each child to exit, so the hand-overs happen one after another and their
  // order can be checked.
  EXPECT_EQ(StartChild({"kelvoran://exchangeToken/callback?code=C&state=S"}, "/tmp"), 0);
  // A start without arguments still has to be announced, with an empty list and its working
  // directory.
  EXPECT_EQ(StartChild({}, "/"), 0);
  EXPECT_EQ(StartChild({"a b", "Привет"}, "/tmp"), 0);
  std::unique_lock lock(mu);
  // A child's exit does not prove that the callback has run, hence the wait with a time limit.
  cv.wait_for(lock, 5s, [&] { return got.size() == 3; });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, std::vector<std::string>{"kelvoran://exchangeToken/callback?code=C&state=S"});
  EXPECT_EQ(got[0].second, "/tmp");
  EXPECT_TRUE(got[1].first.empty());
  EXPECT_EQ(got[1].second, "/");
  // Spaces and non-ASCII text must arrive unchanged. The extra parentheses keep the macro from
  // splitting its arguments at the comma inside the braces.
  EXPECT_EQ(got[2].first, (std::vector<std::string>{"a b", "Привет"}));
}

// What a later start sends that is not a hand-over is reported and dropped; the
// instance keeps taking hand-overs.
TEST_F(SingleInstanceTest, AMalformedHandOverIsReportedAndDropped) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> dropped;
  std::vector<std::vector<std::string>> handed;
  bool first = false;
  auto instance = SingleInstance::Acquire(
      kId, {},
      [&](const std::vector<std::string>& args, const std::string&) {
        std::lock_guard lock(mu);
        handed.push_back(args);
        cv.notify_all();
      },
      first,
      [&](const std::string& reason) {
        std::lock_guard lock(mu);
        dropped.push_back(reason);
        cv.notify_all();
      });
  ASSERT_TRUE(instance.ok()) << instance.error().Message();
  ASSERT_TRUE(first);

  // Repeats the naming scheme of the socket, so that the test can connect directly and send lines
  // a normal start would not.
  const auto socket_path = dir_.Path() / (std::string("kelvoran-") + kId + ".sock");
  // In turn: text that is not JSON, an object without args, and an argument that is not a string.
  for (const std::string line : {"not json\n", "{\"workingDirectory\":\"/\"}\n", "{\"args\":[1]}\n"}) {
    const int fd = kelvoran::testing::ConnectUnix(socket_path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    char answer[8];
    EXPECT_EQ(::read(fd, answer, sizeof answer), 0) << line;  // closed without "ok"
    ::close(fd);
  }
  // A proper start after the bad lines shows that the instance still listens, and it must be the
  // only one handed over.
  EXPECT_EQ(StartChild({"after"}, "/"), 0);
  std::unique_lock lock(mu);
  cv.wait_for(lock, 5s, [&] { return handed.size() == 1; });
  EXPECT_EQ(dropped.size(), 3u);
  for (const auto& reason : dropped) EXPECT_FALSE(reason.empty());
  EXPECT_EQ(handed, std::vector<std::vector<std::string>>{{"after"}});
}

TEST_F(SingleInstanceTest, AKilledInstanceNeverBlocksTheNextStart) {
  // A first instance that dies without cleaning up leaves its socket file behind.
  const pid_t pid = ::fork();
  if (pid == 0) {
    bool first = false;
    // Uses the same id as the start below, so that one finds this child's leftovers.
    auto r = SingleInstance::Acquire(kId, {}, [](auto&, auto&) {}, first);
    // Holds the instance until the kill; if the child did not become first it exits instead, and
    // the wait for the socket reports the failure.
    if (r.ok() && first) ::pause();
    ::_exit(1);
  }
  const auto socket = dir_.Path() / (std::string("kelvoran-") + kId + ".sock");
  // Killing before the socket exists would leave nothing stale to test against.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(socket); }));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(std::filesystem::exists(socket));  // stale

  // Status 0 would mean the start believed it had handed over to the dead process.
  EXPECT_EQ(StartChild({}, "/"), 3);  // becomes the first instance
}

}  // namespace
}  // namespace kelvoran::shell
