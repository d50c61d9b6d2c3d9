/*
 * Runs the application object against a temporary home folder, a shell context that writes down
 * what it is asked, and pages that talk to it in JSON messages over a bridge. The fixture builds a
 * fresh application for each test; the tests that make page calls bind it to a bridge first. A
 * call goes in as a message, and the test then waits on the page for the reply or event, which may
 * arrive from another thread. Those waits have a time limit, so a lost message ends in a null
 * value and a failed check, not a hang.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "network/base64.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace kelvoran::app {
namespace {

using json = shell::Json;

// Records what the application asks of the shell.
class RecordingContext final : public shell::ShellContext {
 public:
  // The payload is recorded as JSON text, so a string keeps its quotes: OnAuth with auth/callback
  // becomes emit OnAuth "auth/callback".
  void EmitEvent(const std::string& name, const json& data) override { calls.push_back("emit " + name + " " + data.dump()); }
  void WindowUnminimise() override { calls.push_back("unminimise"); }
  void WindowShow() override { calls.push_back("show"); }
  void BrowserOpenURL(const std::string& url) override { calls.push_back("open " + url); }
  std::vector<std::string> PageOrigins() const override { return {"kelvoran-app://main"}; }
  Result<std::optional<std::string>> AskSavePath(const std::string& name) override {
    calls.push_back("ask " + name);
    return save_path;
  }
  std::vector<std::string> calls;
  // While this is empty, AskSavePath returns no path, which is how a test plays a dialog that was
  // cancelled.
  std::optional<std::string> save_path;  // what the "user" chooses
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.make_ws_server = local::StartWebsocketServer; }  // a service of this test's own
  // Declared before app_, so the temporary home exists before the settings service is built and is
  // removed only after the application is gone.
  kelvoran::testing::TempHome home_;
  App app_{info::AppInfo(info::VersionInfo{"develop", "abc", "today"}), settings::SettingsService()};
  RecordingContext ctx_;
};

TEST_F(AppTest, StartUpChecksTheSettingsFile) {
  // The file is valid JSON, but its scheme is a number where a string is expected, so this
  // exercises the check of types rather than of syntax.
  kelvoran::testing::WriteFileText(home_.Kelvoran() / "settings.json", R"({"scheme": 5})");
  // Capturing has to begin before Startup, which is where the message is logged.
  kelvoran::testing::LogCapture log;
  app_.Startup(ctx_);
  EXPECT_TRUE(log.Contains("Ошибка загрузки настроек. Удаляю файл настроек..."));
  // The broken file is gone; the hotkey service then stored the default list in a fresh one.
  const auto stored = nlohmann::json::parse(kelvoran::testing::ReadFileText(home_.Kelvoran() / "settings.json"));
  // A string here shows that the 5 written above did not survive into the new file.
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
    // The context is shared by all rows, so the calls of the previous launch are cleared before
    // the exact comparison at the end of the loop.
    ctx_.calls.clear();
    app_.OnSecondInstanceLaunch(c.args, "/home/user");
    // Only the lines of the hand-over: the local service may log its start at any moment.
    std::vector<std::string> lines;
    for (const auto& l : log.Lines()) {
      if (l.find("Second instance launched") != std::string::npos) lines.push_back(l);
    }
    // One line for the working directory, then one for the arguments. This must be an ASSERT,
    // since the checks below index both lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("msg=\"Second instance launched with working directory: /home/user\""), std::string::npos);
    // The closing quote is part of the search text, so nothing may follow the expected arguments.
    // For the empty list it proves that the line ends right after the colon and space.
    EXPECT_NE(lines[1].find("msg=\"" + c.args_line + "\""), std::string::npos) << lines[1];
    EXPECT_EQ(log.Contains("Opening DeepLink: "), c.opens) << c.args_line;
    // This searches the whole capture, not just the two lines, so the line about opening the link
    // must not reveal the code either.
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
      // The predicate is checked before sleeping, so a reply sent during HandleMessage itself is
      // not missed.
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() > i; });
      return got.size() > i ? got[i] : json();
    }
  };
  auto page = std::make_shared<Page>();
  std::size_t n = 0;
  auto call = [&](const std::string& object, const std::string& method, json args) {
    // The message id and the position awaited are the same counter, starting at 0. This holds only
    // while every call brings this page exactly one message; an extra event would shift all later
    // replies.
    bridge.HandleMessage(page, json{{"type", "call"}, {"id", n}, {"object", object}, {"method", method}, {"args", args}}.dump());
    return page->Next(n++);
  };

  EXPECT_EQ(call("info.AppInfo", "AppVersionInfo", json::array())["result"].dump(),
            R"({"Version":"develop","Commit":"abc","BuildDate":"today"})");
  const json settings = call("settings.SettingsService", "LoadAllSettings", json::array())["result"];
  EXPECT_TRUE(settings.contains("baseDomain"));
  EXPECT_TRUE(settings.contains("scheme"));
  EXPECT_FALSE(settings.contains("ApiServer"));  // derived fields never cross the bridge
  // The refusal comes back as the error text of the reply. The next two calls store a valid value
  // and read it back.
  EXPECT_EQ(call("settings.SettingsService", "SetSetting", json::array({"scheme", 5}))["error"], "scheme must be a string");
  EXPECT_EQ(call("settings.SettingsService", "SetSetting", json::array({"scheme", "https"}))["ok"], true);
  EXPECT_EQ(call("settings.SettingsService", "GetSetting", json::array({"scheme"}))["result"], "https");
  EXPECT_EQ(call("settings.SettingsService", "GetSetting", json::array({"Token"}))["error"],
            "unsupported setting key: Token");
  EXPECT_EQ(call("main.App", "EmitEvent", json::array({"OnAuth", "auth/callback"}))["ok"], true);
  EXPECT_EQ(ctx_.calls.back(), "emit OnAuth \"auth/callback\"");
  EXPECT_EQ(call("main.App", "EmitEvent", json::array({"x"}))["error"], "EmitEvent: expected 2 argument(s), got 1");

  // "Экспорт": cancelled in the dialog → nothing written; a chosen place → the text there, private.
  EXPECT_TRUE(call("main.App", "SaveTextFile", json::array({"Разговор.md", "# Разговор"}))["result"].is_null());
  EXPECT_EQ(ctx_.calls.back(), "ask Разговор.md");
  const auto target = home_.Path() / "exported.md";
  ctx_.save_path = target.string();
  EXPECT_EQ(call("main.App", "SaveTextFile", json::array({"Разговор.md", "# Разговор\n"}))["result"], target.string());
  EXPECT_EQ(kelvoran::testing::ReadFileText(target), "# Разговор\n");
  // Masking with perms::all leaves out the file type and compares all permission bits, so the mode
  // must be exactly 0600: no access for group or others.
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A page on the bridge that keeps what it is sent.
class RecordingPage final : public shell::PageConnection {
 public:
  void Send(std::string m) override {
    std::lock_guard lock(mu_);
    got_.push_back(json::parse(m));
    cv_.notify_all();
  }
  // Waits for the first message that `match` accepts.
  json WaitFor(const std::function<bool(const json&)>& match) {
    std::unique_lock lock(mu_);
    json found;
    // Every message kept so far is searched on each wake-up, so one that came before the wait is
    // found too, and messages are not used up: the same one can match again later. On a timeout
    // the result stays null.
    cv_.wait_for(lock, kelvoran::testing::kPatience, [&] {
      for (const auto& m : got_) {
        if (match(m)) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  json Reply(int id) {
    // Matching by id lets events arrive between replies without disturbing the lookup. The type is
    // tested first, so the id is read only from replies.
    return WaitFor([id](const json& m) { return m["type"] == "reply" && m["id"] == id; });
  }
  // The "http_stream" events so far, as "kind" or "kind:<decoded bytes>" for chunks.
  std::vector<std::string> Stream(const std::string& request) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : got_) {
      if (m["type"] != "event" || m["name"] != "http_stream") continue;
      const json& e = m["data"][0];
      // Every stream event on the page must carry this id, so Stream suits a page that has had
      // events for a single request.
      EXPECT_EQ(e["id"], request);
      std::string kind = e["kind"];
      // Decoding restores the raw bytes, which need not be valid UTF-8 on their own: a lone 0xD0
      // byte comes out as "chunk:\xd0".
      if (kind == "chunk") kind += ":" + network::Base64Decode(e["data"].get<std::string>()).value_or("<not base64>");
      if (kind == "head") kind += ":" + std::to_string(e["status"].get<int>());
      out.push_back(kind);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> got_;
};

TEST_F(AppTest, APageHttpRequestReportsToThatPageAloneAndEndsWithIt) {
  using kelvoran::testing::HttpExchange;
  // Holds the server between its two chunks until the page has received the first, so the two
  // bytes cannot arrive merged into one. Both promises are declared before the server and
  // therefore outlive its handler.
  std::promise<void> first_seen;
  auto seen = first_seen.get_future().share();
  std::promise<bool> left;
  kelvoran::testing::HttpTestServer server([&](HttpExchange& ex) {
    if (ex.Request().target == "/hold") {
      ex.Head(200);
      ex.Chunk("x");
      // The response is left open on purpose and never ended, so the request can finish only by
      // the client leaving. A promise takes one value, so /hold may be requested once.
      left.set_value(ex.WaitForClientToLeave());
      return;
    }
    ex.Head(201, {{"Content-Type", "text/plain; charset=utf-8"}});
    ex.Chunk("\xd0");  // "п", split between two chunks
    // If the first chunk never reaches the page, the handler gives up without the second chunk,
    // and the test fails on its wait for the end.
    if (seen.wait_for(kelvoran::testing::kPatience) != std::future_status::ready) return;
    ex.Chunk("\xbf");
    ex.End();
  });

  shell::Bridge bridge;
  // No Startup here: binding alone is enough for these calls to be answered.
  app_.Bind(bridge);
  auto a = std::make_shared<RecordingPage>();
  auto b = std::make_shared<RecordingPage>();
  bridge.AddPage(a);
  bridge.AddPage(b);
  int next_id = 1;
  auto call = [&](const std::shared_ptr<RecordingPage>& page, const std::string& object, const std::string& method,
                  json args) {
    const int id = next_id++;
    bridge.HandleMessage(
        page, json{{"type", "call"}, {"id", id}, {"object", object}, {"method", method}, {"args", args}}.dump());
    return page->Reply(id);
  };
  auto has_event = [](const std::string& kind) {
    return [kind](const json& m) { return m["type"] == "event" && m["data"][0]["kind"] == kind; };
  };

  // Both pages use the id "r": each page's ids are its own.
  const json request = {
      {"url", server.Url("/split")}, {"method", "POST"}, {"headers", {{"Authorization", "Bearer k"}}}, {"body", "{}"}};
  // The expected reply has id 1, so this must remain the first call made through the helper.
  EXPECT_EQ(call(a, "main.App", "HttpStreamStart", json::array({"r", request})),
            json::parse(R"({"type":"reply","id":1,"ok":true,"result":null})"));
  EXPECT_EQ(call(b, "main.App", "HttpStreamStart", json::array({"r", {{"url", server.Url("/hold")}}}))["ok"], true);
  ASSERT_FALSE(a->WaitFor(has_event("chunk")).is_null());
  // Released only after the first chunk was seen on page a, which lets the server send the second
  // half of the letter.
  first_seen.set_value();
  ASSERT_FALSE(a->WaitFor(has_event("end")).is_null());
  ASSERT_FALSE(b->WaitFor(has_event("chunk")).is_null());
  // The full list fixes the order and also proves separation: had page b's events come here, a
  // head:200 would appear, which the shared id "r" alone could not reveal.
  EXPECT_EQ(a->Stream("r"), (std::vector<std::string>{"head:201", "chunk:\xd0", "chunk:\xbf", "end"}));
  const json head = a->WaitFor(has_event("head"))["data"][0];
  EXPECT_EQ(head["statusText"], "Created");
  const json& fields = head["headers"];
  // Headers arrive as a list of name and value pairs. The pair is searched for because the server
  // may send other fields as well.
  EXPECT_NE(std::find(fields.begin(), fields.end(), json::array({"Content-Type", "text/plain; charset=utf-8"})),
            fields.end())
      << head.dump();
  // The header given for /split must not turn up on the other page's request.
  for (const auto& r : server.Requests())
    EXPECT_EQ(r.Header("Authorization"), r.target == "/split" ? "Bearer k" : "") << r.target;

  // A cancel reaches the caller's own requests only; a page that goes away ends its requests.
  EXPECT_EQ(call(a, "main.App", "HttpStreamCancel", json::array({"r"}))["result"], false);
  bridge.RemovePage(b.get());
  auto gone = left.get_future();
  // The server's own view is the proof: its handler is released once the connection is dropped,
  // not merely when the bridge forgets the page.
  ASSERT_EQ(gone.wait_for(kelvoran::testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(gone.get());
  // The list stops at the chunk: no end event was sent to the page that was removed.
  EXPECT_EQ(b->Stream("r"), (std::vector<std::string>{"head:200", "chunk:x"}));

  // Each row breaks one rule: a scheme other than http or https, no url, an empty id, a header
  // value that is a number, and body text outside the base64 alphabet. The refusal is expected in
  // the reply to the call itself.
  const struct {
    json args;
    std::string error;
  } refused[] = {
      {json::array({"s", {{"url", "file:///etc/passwd"}}}),
       "HttpStreamStart: only http and https addresses are allowed, not file:"},
      {json::array({"s", {{"method", "GET"}}}), "HttpStreamStart: url must be a string"},
      {json::array({"", {{"url", server.Url("/")}}}), "HttpStreamStart: the id must be a non-empty string"},
      {json::array({"s", {{"url", server.Url("/")}, {"headers", {{"X-A", 1}}}}}),
       "HttpStreamStart: headers must be an object of strings"},
      {json::array({"s", {{"url", server.Url("/")}, {"method", "POST"}, {"bodyBase64", "@@"}}}),
       "HttpStreamStart: bodyBase64 must be base64 text"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(call(a, "main.App", "HttpStreamStart", r.args)["error"], r.error) << r.args.dump();
}

TEST_F(AppTest, TheSecretStoreRefusesNamesThePageDoesNotUse) {
  shell::Bridge bridge;
  app_.Bind(bridge);
  auto page = std::make_shared<RecordingPage>();
  // The page keeps all replies, so each call needs a new id; with a repeated one, Reply would
  // return the earlier answer.
  int id = 0;
  for (const char* method : {"Lookup", "Clear"}) {
    bridge.HandleMessage(page, json{{"type", "call"},
                                    {"id", ++id},
                                    {"object", "secrets.SecretStore"},
                                    {"method", method},
                                    {"args", json::array({"token"})}}
                                   .dump());
    EXPECT_EQ(page->Reply(id)["error"], "SecretStore: the name \"token\" is not one the program keeps");
  }
  // Store is called apart from the loop because it takes a value besides the name. The same error
  // is expected, so writing is refused by name just as reading and clearing are.
  bridge.HandleMessage(page, json{{"type", "call"},
                                  {"id", ++id},
                                  {"object", "secrets.SecretStore"},
                                  {"method", "Store"},
                                  {"args", json::array({"token", "v"})}}
                                 .dump());
  EXPECT_EQ(page->Reply(id)["error"], "SecretStore: the name \"token\" is not one the program keeps");
}

}  // namespace
}  // namespace kelvoran::app
