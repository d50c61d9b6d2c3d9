#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace kelvoran::app {
namespace {

using json = shell::Json;

// Records what the application asks of the shell.
class RecordingContext final : public shell::ShellContext {
 public:
  void EmitEvent(const std::string& name, const json& data) override { calls.push_back("emit " + name + " " + data.dump()); }
  void WindowUnminimise() override { calls.push_back("unminimise"); }
  void WindowShow() override { calls.push_back("show"); }
  void BrowserOpenURL(const std::string& url) override { calls.push_back("open " + url); }
  std::vector<std::string> PageOrigins() const override { return {"kelvoran-app://main"}; }
  std::vector<std::string> calls;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.make_ws_server = local::StartWebsocketServer; }  // a service of this test's own
  kelvoran::testing::TempHome home_;
  App app_{info::AppInfo(info::VersionInfo{"develop", "abc", "today"}), settings::SettingsService()};
  RecordingContext ctx_;
};

TEST_F(AppTest, StartUpChecksTheSettingsFile) {
  kelvoran::testing::WriteFileText(home_.Kelvoran() / "settings.json", R"({"scheme": 5})");
  kelvoran::testing::LogCapture log;
  app_.Startup(ctx_);
  EXPECT_TRUE(log.Contains("Ошибка загрузки настроек. Удаляю файл настроек..."));
  // The broken file is gone; the hotkey service then stored the default list in a fresh one.
  const auto stored = nlohmann::json::parse(kelvoran::testing::ReadFileText(home_.Kelvoran() / "settings.json"));
  EXPECT_TRUE(stored["scheme"].is_string()) << stored.dump();
  EXPECT_EQ(stored["hotkeys"][0]["id"], "send_message") << stored.dump();
}

TEST_F(AppTest, SecondStartsLogMaskedArgumentsAndOnlyExactDeepLinksAreOpened) {
  app_.Startup(ctx_);
  const struct {
    std::vector<std::string> args;
    std::string args_line;  // what the log shows
    bool opens;
  } cases[] = {
      {{}, "Second instance launched with args: ", false},
      {{"kelvoran://exchangeToken/callback?code=SECRET&state=s"},
       "Second instance launched with args: kelvoran://exchangeToken/callback?code=***&state=s", true},
      {{"Kelvoran://auth/callback"}, "Second instance launched with args: Kelvoran://auth/callback", false},
      {{"kelvoran:/auth/callback"}, "Second instance launched with args: kelvoran:/auth/callback", false},
      {{"--flag", "kelvoran://payment/callback"}, "Second instance launched with args: --flag, kelvoran://payment/callback",
       false},
  };
  for (const auto& c : cases) {
    kelvoran::testing::LogCapture log;
    ctx_.calls.clear();
    app_.OnSecondInstanceLaunch(c.args, "/home/user");
    // Only the lines of the hand-over: the local service may log its start at any moment.
    std::vector<std::string> lines;
    for (const auto& l : log.Lines()) {
      if (l.find("Second instance launched") != std::string::npos) lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("msg=\"Second instance launched with working directory: /home/user\""), std::string::npos);
    EXPECT_NE(lines[1].find("msg=\"" + c.args_line + "\""), std::string::npos) << lines[1];
    EXPECT_EQ(log.Contains("Opening DeepLink: "), c.opens) << c.args_line;
    EXPECT_FALSE(log.Contains("SECRET"));
    // Whatever the arguments, the window is restored and then shown.
    EXPECT_EQ(ctx_.calls, (std::vector<std::string>{"unminimise", "show"}));
  }
}

TEST_F(AppTest, BoundObjectsAnswerThroughTheBridge) {
  shell::Bridge bridge;
  app_.Bind(bridge);
  app_.Startup(ctx_);

  struct Page final : shell::PageConnection {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<json> got;
    void Send(std::string m) override {
      std::lock_guard lock(mu);
      got.push_back(json::parse(m));
      cv.notify_all();
    }
    json Next(std::size_t i) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() > i; });
      return got.size() > i ? got[i] : json();
    }
  };
  auto page = std::make_shared<Page>();
  std::size_t n = 0;
  auto call = [&](const std::string& object, const std::string& method, json args) {
    bridge.HandleMessage(page, json{{"type", "call"}, {"id", n}, {"object", object}, {"method", method}, {"args", args}}.dump());
    return page->Next(n++);
  };

  EXPECT_EQ(call("info.AppInfo", "AppVersionInfo", json::array())["result"].dump(),
            R"({"Version":"develop","Commit":"abc","BuildDate":"today"})");
  const json settings = call("settings.SettingsService", "LoadAllSettings", json::array())["result"];
  EXPECT_TRUE(settings.contains("baseDomain"));
  EXPECT_TRUE(settings.contains("scheme"));
  EXPECT_FALSE(settings.contains("ApiServer"));  // derived fields never cross the bridge
  EXPECT_EQ(call("settings.SettingsService", "SetSetting", json::array({"scheme", 5}))["error"], "scheme must be a string");
  EXPECT_EQ(call("settings.SettingsService", "SetSetting", json::array({"scheme", "https"}))["ok"], true);
  EXPECT_EQ(call("settings.SettingsService", "GetSetting", json::array({"scheme"}))["result"], "https");
  EXPECT_EQ(call("settings.SettingsService", "GetSetting", json::array({"Token"}))["error"],
            "unsupported setting key: Token");
  EXPECT_EQ(call("main.App", "EmitEvent", json::array({"OnAuth", "auth/callback"}))["ok"], true);
  EXPECT_EQ(ctx_.calls.back(), "emit OnAuth \"auth/callback\"");
  EXPECT_EQ(call("main.App", "EmitEvent", json::array({"x"}))["error"], "EmitEvent: expected 2 argument(s), got 1");
}

}  // namespace
}  // namespace kelvoran::app
