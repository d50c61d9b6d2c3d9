// The local WebSocket service, driven from outside by a client on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "audio/device_info.hpp"
#include "audio/sound_server_audio_provider.hpp"
#include "audio/standard_recognizers.hpp"
#include "local/websocket_server.hpp"
#include "mcp/mcp_proxy.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_rig.hpp"
#include "support/quiet_provider.hpp"
#include "support/scripted_recognizer.hpp"
#include "support/test_model.hpp"
#include "support/thread_dump.hpp"
#include "support/ws_client.hpp"

namespace kelvoran::local {
namespace {

using namespace std::chrono_literals;
using kelvoran::testing::Eventually;
using json = nlohmann::json;
using kelvoran::testing::WsClient;

// Script of the MCP server that the last test runs with node. It is looked up under the source
// tree, so its node modules have to be installed there first.
const std::string kEverything = std::string(KELVORAN_SOURCE_DIR) +
                                "/native/tests/mcp-servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Without data the field is left out altogether, which is not the same as an empty object: the
// error table expects a different description for each of the two.
json Request(const std::string& action, const std::string& key, std::optional<json> data = std::nullopt) {
  json r = {{"action", action}, {"actionKey", key}};
  if (data) r["data"] = *data;
  return r;
}

// A recognizer that talks until it is stopped: one partial of `text` every `pause`.
class Chatterbox final : public audio::Recognizer {
 public:
  Chatterbox(std::string text, std::chrono::microseconds pause) : text_(std::move(text)), pause_(pause) {}
  // Stops here as well, so that a recognizer destroyed without a Stop still ends its thread and
  // closes its queue.
  ~Chatterbox() override { Stop(); }
  std::shared_ptr<audio::ResultQueue> ResultChan() override { return results_; }
  void Start() override {
    // The jthread hands the lambda its own stop token, which is the one that request_stop in Stop
    // sets off. The mutex and the condition variable belong to this thread alone and serve only as
    // a pause that can be interrupted.
    worker_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      // Passing the token lets a push that waits on a full queue give up on a stop. Push then
      // returns false and the loop ends, so Stop cannot hang on a reader that has gone quiet.
      while (results_->Push(audio::RecognitionResult::MakePartial(text_), stop)) {
        std::unique_lock lock(m);
        // Nobody notifies the variable: this is a sleep of one pause that a stop request cuts
        // short. wait_for returns the predicate's value, false after a timeout and after a stop
        // alike, so it is the check below that ends the loop on a stop. A pause of zero skips the
        // wait.
        if (pause_.count() > 0 && cv.wait_for(lock, stop, pause_, [] { return false; })) break;
        if (stop.stop_requested()) break;
      }
    });
  }
  // May be called again, and without a Start: after the join, or if no thread was started,
  // joinable is false. The queue is closed last, when the thread can no longer push into it.
  void Stop() override {
    if (worker_.joinable()) {
      worker_.request_stop();
      worker_.join();
    }
    results_->Close();
  }

 private:
  std::string text_;
  std::chrono::microseconds pause_;
  // Shared with whoever called ResultChan, so a reader can still drain the queue after the
  // recognizer is gone.
  std::shared_ptr<audio::ResultQueue> results_ = std::make_shared<audio::ResultQueue>(audio::Recognizer::kResultCapacity);
  std::jthread worker_;
};

// The recognizer type, the capture stream and the options are ignored, so every session gets its
// own talker with text_bytes letters. The settings are captured by value because the factory
// outlives this call.
audio::RecognizerFactory Chatterboxes(std::size_t text_bytes, std::chrono::microseconds pause) {
  return [=](const std::string&, std::shared_ptr<audio::CaptureStream>, const nlohmann::json&)
             -> Result<std::unique_ptr<audio::Recognizer>> {
    return std::unique_ptr<audio::Recognizer>(std::make_unique<Chatterbox>(std::string(text_bytes, 'a'), pause));
  };
}

// The default device is a placeholder: the quiet provider tests start sessions with it, while the
// device test relies on no sound server listing it.
json StartRequest(const std::string& key, const std::string& device = "00") {
  return json{{"action", "recognition.start_session"},
              {"actionKey", key},
              {"data", {{"recognizer", "local"}, {"device", device}, {"options", json::object()}}}};
}

// Holds one service per test. A test calls Start itself, so it can choose the recognizers, the
// audio provider and the limit on unsent bytes first; the defaults use the real recognizers and
// the sound server.
class LocalServiceTest : public ::testing::Test {
 protected:
  void Start(audio::RecognizerFactory recognizers = audio::StandardRecognizerFactory(),
             std::shared_ptr<audio::AudioProvider> provider = std::make_shared<audio::SoundServerAudioProvider>(),
             std::size_t max_outgoing_bytes = WebsocketServerOptions{}.max_outgoing_bytes) {
    WebsocketServerOptions o;
    o.app_info = info::AppInfo(info::VersionInfo{"develop", "c0ffee", "2026-12-14"});
    o.provider = std::move(provider);
    o.max_outgoing_bytes = max_outgoing_bytes;
    o.recognizers = std::move(recognizers);
    // Lets in one origin only. For an empty origin this returns false, yet the upgrade test
    // expects status 101 there, so that case must not rest on this function alone.
    o.origin_allowed = [](std::string_view origin) { return origin == "kelvoran-app://main"; };
    auto s = StartWebsocketServer(o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = *s;
  }
  // Takes the very next message as the answer, so use it where no session callback can come in
  // between. If nothing arrives, the result is a null JSON value.
  json Ask(WsClient& c, const json& request) {
    c.Send(request);
    auto r = c.Read();
    return r ? *r : json();
  }
  // A recognizer factory whose sessions play a script.
  audio::RecognizerFactory Scripted(std::vector<audio::RecognitionResult> script, std::chrono::milliseconds delay = 0ms) {
    // The script and the delay are copied into the factory, but the record is reached through
    // this, so the fixture has to outlive the sessions it makes.
    return [this, script, delay](const std::string& type, std::shared_ptr<audio::CaptureStream> s,
                                 const nlohmann::json&) -> Result<std::unique_ptr<audio::Recognizer>> {
      // Sleeping inside the factory makes the start request itself slow, which the test of answer
      // order depends on.
      std::this_thread::sleep_for(delay);
      if (type == "yandex") return Error("нет токена");
      return std::unique_ptr<audio::Recognizer>(
          std::make_unique<kelvoran::testing::ScriptedRecognizer>(std::move(s), script, false, record_));
    };
  }

  std::shared_ptr<kelvoran::testing::ScriptRecord> record_ = std::make_shared<kelvoran::testing::ScriptRecord>();
  std::shared_ptr<WebsocketServer> server_;
};

TEST_F(LocalServiceTest, EnvelopesAndTheErrorTable) {
  Start();
  WsClient c(server_->Port());
  ASSERT_TRUE(c.Connected());
  EXPECT_GE(server_->Port(), 12900);
  EXPECT_LE(server_->Port(), 12910);

  // The data is there to show that get_info takes no notice of it.
  c.Send(Request("get_info", "k1", json{{"ignored", true}}));
  // Read as raw text, since a parsed object would hide the order of the fields, any spaces and the
  // closing newline.
  const std::string info = c.ReadRaw().value_or("");
  EXPECT_EQ(info, R"({"action":"get_info","actionKey":"k1","code":0,"data":{"name":"Kelvoran Local Server","version":"develop","commit":"c0ffee","buildDate":"2026-12-14"}})" "\n");

  // Each row gives a request and the answer it should get: the type is expected in the error's
  // message field, the text in its description. Rows a to d supply one more field each time, so
  // the first one still missing is named. A field of the wrong kind counts as missing: options as
  // the string "{}" in d, the number 5 as sessionId in f, an empty sessionId in g. Row e passes
  // these checks and fails only when the recognizer is created.
  const struct {
    std::string text;
    std::string action, key;
    std::string type, description;
  } rows[] = {
      {Request("recognition.start_session", "a").dump(), "recognition.start_session", "a", "bad_request", "Нет данных"},
      {Request("recognition.start_session", "b", json::object()).dump(), "recognition.start_session", "b", "bad_request", "recognizer обязателен"},
      {Request("recognition.start_session", "c", json{{"recognizer", "local"}}).dump(), "recognition.start_session", "c", "bad_request", "device обязателен"},
      {Request("recognition.start_session", "d", json{{"recognizer", "local"}, {"device", "x"}, {"options", "{}"}}).dump(),
       "recognition.start_session", "d", "bad_request", "options обязателен"},
      {Request("recognition.start_session", "e", json{{"recognizer", "yandex"}, {"device", "x"}, {"options", json::object()}}).dump(),
       "recognition.start_session", "e", "start_session_error",
       "ошибка инициализации YandexRecognizer: token обязателен"},
      {Request("recognition.stop_session", "f", json{{"sessionId", 5}}).dump(), "recognition.stop_session", "f", "bad_request", "sessionId обязателен"},
      {Request("mcp.stop_session", "g", json{{"sessionId", ""}}).dump(), "mcp.stop_session", "g", "bad_request", "sessionId обязателен"},
      {Request("mcp.send", "h", json{{"sessionId", "s"}}).dump(), "mcp.send", "h", "bad_request", "message обязателен"},
      {Request("mcp.send", "i", json{{"sessionId", "s"}, {"message", ""}}).dump(), "mcp.send", "i", "mcp_send_error", "mcp session not found"},
      {Request("mcp.send", "j").dump(), "mcp.send", "j", "bad_request", "Нет данных"},
      {Request("audio.get_default_device", "k").dump(), "audio.get_default_device", "k", "default_device_error", "Стандартное устройство не найдено"},
      {Request("audio.get_default_device", "l", json{{"type", "input"}}).dump(), "audio.get_default_device", "l", "default_device_error", "Стандартное устройство не найдено"},
      {Request("get_info ", "m").dump(), "get_info ", "m", "unknown_action", "Неизвестное действие"},
      {Request("", "n").dump(), "", "n", "unknown_action", "Неизвестное действие"},
      {R"({"action":"mcp.send","actionKey":"o","data":null})", "mcp.send", "o", "bad_request", "Нет данных"},
  };
  for (const auto& r : rows) {
    const json got = Ask(c, json::parse(r.text));
    EXPECT_EQ(got["action"], r.action) << r.text;
    EXPECT_EQ(got["actionKey"], r.key) << r.text;
    EXPECT_EQ(got["code"], 1) << r.text;
    // A failed request has no data field at all, not even a null one.
    EXPECT_FALSE(got.contains("data")) << r.text;
    EXPECT_EQ(got["error"], json({{"message", r.type}, {"description", r.description}})) << r.text;
  }

  // Unparsable messages: answered with empty action and key; the connection stays usable.
  for (const std::string bad : {"not json", R"({"action":"get_info","actionKey":"x","data":[1]})",
                                R"({"action":5,"actionKey":"x"})", R"({"action":"get_info","actionKey":7})",
                                R"({"action":"get_info","actionKey":"x","n":1E999999999})"}) {
    c.SendText(bad);
    const json answer = *c.Read();
    EXPECT_EQ(answer["action"], "");
    EXPECT_EQ(answer["actionKey"], "");
    EXPECT_EQ(answer["code"], 1);
    EXPECT_EQ(answer["error"]["message"], "parse_error");
    // A search from the end that may match only at position 0 is a test for the prefix.
    EXPECT_EQ(answer["error"]["description"].get<std::string>().rfind("Ошибка парсинга JSON: ", 0), 0u) << bad;
    if (json::accept(bad)) continue;  // valid JSON of the wrong shape
    // The last text is well formed, but 1E999999999 does not fit a double. The parser reports that
    // as out_of_range and not as a parse_error, so the handler catches their common base. For "not
    // json" it is a plain syntax error.
    try {  // a syntax error is described in the parser's own words
      const json parsed = json::parse(bad);
    } catch (const json::exception& e) {
      EXPECT_EQ(answer["error"]["description"], std::string("Ошибка парсинга JSON: ") + e.what());
    }
  }
  // White space gets no answer at all: the next answer is for the next request.
  c.SendText("  \n\t ");
  // Had the white space been answered, Ask would have read that answer first and the key would not
  // match.
  EXPECT_EQ(Ask(c, Request("get_info", "after-space"))["actionKey"], "after-space");
}

TEST_F(LocalServiceTest, ResponsesAreCompactHtmlSafeAndEndWithANewline) {
  Start();
  WsClient c(server_->Port());
  c.Send(Request("get_info", "<a&b>"));
  const auto raw = c.ReadRaw();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->back(), '\n');
  EXPECT_NE(raw->find(R"("actionKey":"\u003ca\u0026b\u003e")"), std::string::npos) << *raw;
}

TEST_F(LocalServiceTest, OriginsPathsAndPorts) {
  Start();
  const int port = server_->Port();
  EXPECT_EQ(kelvoran::testing::UpgradeStatus(port, "/service", ""), 101);
  EXPECT_EQ(kelvoran::testing::UpgradeStatus(port, "/service", "kelvoran-app://main"), 101);
  // Starts after the two accepted upgrades, so the line looked for below belongs to the refused
  // one.
  kelvoran::testing::LogCapture log;
  EXPECT_EQ(kelvoran::testing::UpgradeStatus(port, "/service", "http://evil.example"), 403);
  EXPECT_TRUE(log.Contains("Ошибка апгрейда соединения: "));
  EXPECT_EQ(kelvoran::testing::UpgradeStatus(port, "/other", ""), 404);

  // With every port of the range taken, the service cannot start.
  std::vector<int> fds;
  // Lies outside the 12900 to 12910 that the fixture's own service uses, so the two do not get in
  // each other's way.
  const int first = 20900;
  for (int p = first; p <= first + 2; ++p) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If the bind fails, some other process holds the port, which is just as good for a range that
    // has to be full.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::listen(fd, 1);
    fds.push_back(fd);
  }
  WebsocketServerOptions o;
  o.provider = std::make_shared<audio::SoundServerAudioProvider>();
  o.first_port = first;
  // The end of the range is included, so three ports have to be taken: 20900, 20901 and 20902.
  o.last_port = first + 2;
  auto none = StartWebsocketServer(o);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "нет доступных портов для запуска websocket сервера");
  ::close(fds[1]);  // one port free: the service takes it
  fds[1] = -1;      // its number may now belong to the service
  auto second = StartWebsocketServer(o);
  ASSERT_TRUE(second.ok());
  // 20900 is still held by the test, so the service has to move on to 20901, the one just
  // released.
  EXPECT_EQ((*second)->Port(), first + 1);
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(LocalServiceTest, RequestsOfAConnectionAreAnsweredInOrder) {
  Start(Scripted({}, 1500ms));  // starting a session takes a while
  WsClient c(server_->Port());
  c.Send(Request("recognition.start_session", "slow", json{{"recognizer", "local"}, {"device", "00"}, {"options", json::object()}}));
  // Sent without waiting for the first answer. If requests of one connection were handled side by
  // side, this one would be answered some 1.5 seconds before the slow one.
  c.Send(Request("get_info", "fast"));
  EXPECT_EQ(c.ReadAnswer(5s).value()["actionKey"], "slow");
  EXPECT_EQ(c.ReadAnswer(5s).value()["actionKey"], "fast");
}

TEST_F(LocalServiceTest, PingAndCloseAreAnsweredInTheirPlaceAmongMessages) {
  Start();
  WsClient c(server_->Port());
  c.Send(Request("get_info", "before"));
  // Opcode 0x9 is a ping, and the pong has to carry the same payload back.
  c.SendFrame(0x9, "are you there");
  EXPECT_EQ(c.ReadAnswer(5s).value()["actionKey"], "before");
  // Opcode 0x8 is a close, whose payload starts with the status in network byte order: 0x03e8 is 3
  // * 256 + 232 = 1000.
  c.SendFrame(0x8, std::string("\x03\xe8", 2));  // 1000, a normal close
  EXPECT_TRUE(c.ClosedByPeer(5s));
  // Control frames are kept apart from the messages, so this checks the order of pong and close
  // and that the close status is echoed.
  EXPECT_EQ(c.Controls(), (std::vector<std::string>{"pong:are you there", "close:1000"}));
}

TEST_F(LocalServiceTest, AClientThatStopsReadingIsClosedWithoutSlowingAnother) {
  // A text of 2048 bytes every 200 microseconds comes to some 10 MB a second at most. With nobody
  // reading, 128 such texts are enough to reach the limit of 256 KiB once the socket buffers are
  // full. The quiet provider makes the test independent of a sound server.
  Start(Chatterboxes(2048, 200us), std::make_shared<kelvoran::testing::QuietProvider>(), 256 * 1024);
  kelvoran::testing::LogCapture log;
  const std::string overflow = "WebSocket connection closed: the client stopped reading";
  auto stalled = WsClient::Stalled(server_->Port());
  ASSERT_TRUE(stalled->Connected());
  stalled->Send(StartRequest("talk"));
  WsClient other(server_->Port());

  // The stalled page's session floods its connection; the other page is answered throughout.
  std::chrono::duration<double, std::milli> slowest{0};
  int asked = 0;
  // Runs until the log tells that the stalled connection was closed, or for a minute at most. The
  // assertion after the loop tells the two endings apart.
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       !log.Contains(overflow) && std::chrono::steady_clock::now() < until; ++asked) {
    const auto t0 = std::chrono::steady_clock::now();
    other.Send(Request("get_info", "ping" + std::to_string(asked)));
    // The short limit is the real check: if the stalled connection held up the service, this
    // answer would be late or missing.
    const auto answer = other.Read(2s);
    ASSERT_TRUE(answer.has_value()) << "get_info was not answered\n" << kelvoran::testing::ThreadDump();
    EXPECT_EQ((*answer)["actionKey"], "ping" + std::to_string(asked));
    // The slowest time is printed for information and not checked, as it depends on the machine.
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(log.Contains(overflow)) << "the stalled connection was never closed\n" << kelvoran::testing::ThreadDump();
  std::cout << "get_info answered " << asked << " times, slowest " << slowest.count() << " ms\n";

  // Closed as for any close: its session is stopped; the line is written once.
  EXPECT_TRUE(Eventually([&] { return server_->SessionManager()->SessionCount() == 0; }));
  // Repeats the check to stop the test here with a dump of the threads, which shows what kept the
  // session alive.
  ASSERT_EQ(server_->SessionManager()->SessionCount(), 0u) << kelvoran::testing::ThreadDump();
  EXPECT_EQ(log.Count(overflow), 1);
  EXPECT_EQ(Ask(other, Request("get_info", "after"))["actionKey"], "after");
}

TEST_F(LocalServiceTest, StopEndsEveryConnectionAndSession) {
  Start(Chatterboxes(64, 20ms), std::make_shared<kelvoran::testing::QuietProvider>());
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(std::make_unique<WsClient>(server_->Port()));
    ASSERT_TRUE(clients.back()->Connected());
    // The even numbers start a session and the odd ones stay idle, so Stop meets 25 connections
    // with a session and 25 without.
    if (i % 2 == 0) clients.back()->Send(StartRequest("s" + std::to_string(i)));
  }
  // The answers are awaited first, so that all 25 sessions are running before the stop.
  for (int i = 0; i < 50; i += 2) ASSERT_EQ(clients[i]->ReadAnswer().value()["code"], 0);
  // One connection is in the middle of a request that takes a while.
  clients[1]->Send(Request("audio.get_devices", "slow"));

  // Runs on another thread so that a Stop that hangs can be reported with a thread dump after ten
  // seconds.
  auto stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << kelvoran::testing::ThreadDump();
  EXPECT_EQ(server_->SessionManager()->SessionCount(), 0u);
  for (auto& c : clients) EXPECT_TRUE(c->ClosedByPeer(5s));
}

TEST_F(LocalServiceTest, AnAcceptThatFailsIsRetried) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need descriptors too (a pipe to probe memory), and fail without them.
  GTEST_SKIP() << "runs without AddressSanitizer";
#endif
  Start();
  kelvoran::testing::LogCapture log;
  // Made while descriptors can still be had. It serves twice: as the client's socket and as the
  // one that is duplicated to fill the table.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // No descriptor left for the one the server would accept: a low limit, and whatever
  // room is left under it taken up (descriptors that other threads close meanwhile included).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The count includes the descriptor that the directory iterator itself holds open, so it errs on
  // the high side.
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  // Only the soft limit is lowered. The hard one stays as it was, so the process may raise the
  // limit again without special rights.
  rlimit tight = saved;
  tight.rlim_cur = open + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> filler;
  // dup takes the lowest free number and returns -1 once the limit is reached, which ends the
  // loop.
  for (int d; (d = ::dup(fd)) >= 0;) filler.push_back(d);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server_->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection and queues it before the server accepts it, so this can
  // succeed without a free descriptor on the server's side. The result is only kept for now: a
  // failed assertion would leave the test with the low limit still in force.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // An expectation and not an assertion, so that the descriptors and the limit are put back even
  // if the line never comes.
  EXPECT_TRUE(log.WaitFor("Ошибка вебсокет сервера: ")) << log.All();
  std::this_thread::sleep_for(300ms);  // a few retries fail too
  for (int d : filler) ::close(d);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(log.Contains("Ошибка вебсокет сервера: Too many open files")) << log.All();

  // The listener goes on: the waiting connection is taken and upgraded.
  const std::string upgrade = "GET /service HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ASSERT_EQ(::write(fd, upgrade.data(), upgrade.size()), static_cast<ssize_t>(upgrade.size()));
  char reply[64] = {};
  // The read waits until the server has taken the queued connection and answered. One byte of the
  // zeroed buffer is held back, so the reply stays a terminated string, and the status line up to
  // its code is 12 characters long.
  ASSERT_GT(::read(fd, reply, sizeof reply - 1), 12);
  EXPECT_EQ(std::string(reply).substr(0, 12), "HTTP/1.1 101");
  ::close(fd);
  EXPECT_EQ(log.Count("Ошибка вебсокет сервера: "), 1);  // retries while it kept failing were not logged again
  WsClient c(server_->Port());
  EXPECT_EQ(Ask(c, Request("get_info", "after"))["actionKey"], "after");
}

// A device that cannot be opened ends its session; one that goes away later is
// reported, and the session takes it again when it comes back.
TEST_F(LocalServiceTest, ADeviceThatGoesAwayIsReportedAndTakenAgainWhenItComesBack) {
  kelvoran::testing::PulseRig rig;
  ASSERT_TRUE(rig.Running());
  // The script is empty, so the recognizer yields no results and the messages read below are about
  // the device alone.
  Start(Scripted({}));
  WsClient c(server_->Port());
  // Waits up to ten seconds for the next message. If none comes, the failure is recorded and a
  // null JSON value returned, so the test goes on to its other checks.
  const auto next = [&] {
    const auto m = c.Read(10s);
    EXPECT_TRUE(m.has_value());
    return m ? *m : json();
  };

  // A device that no list holds: the answer names the session, then the error follows, naming it too.
  const json unknown = Ask(c, StartRequest("u", "00"));
  ASSERT_EQ(unknown["code"], 0) << unknown.dump();
  EXPECT_EQ(next(), json::parse(R"({"action":"recognition.session_callback","actionKey":"","code":1,)"
                                R"("data":{"sessionId":")" + unknown["data"]["sessionId"].get<std::string>() + R"("},)"
                                R"("error":{"message":"session_error","description":"устройство не найдено"}})"));
  // Unlike a device that goes away later, one that was never found ends the session.
  EXPECT_TRUE(Eventually([&] { return server_->SessionManager()->SessionCount() == 0; }));

  // A microphone that goes away mid-session, and comes back.
  const json started = Ask(c, StartRequest("m", audio::DeviceIdFromBytes("rig_mic")));
  ASSERT_EQ(started["code"], 0) << started.dump();
  // Leaves the session time to start recording, so that the device is lost in the middle of it and
  // not while it is being opened.
  std::this_thread::sleep_for(300ms);
  // The first column of the short list is the module's index, which is what unload-module needs.
  // Unloading the remap module makes the virtual microphone vanish.
  const std::string module =
      kelvoran::testing::CommandOutput("pactl list short modules | awk '/module-remap-source/ {print $1}'");
  ASSERT_FALSE(module.empty());
  ASSERT_EQ(rig.Run("pactl unload-module " + module), 0);
  const json gone = next();
  EXPECT_EQ(gone["code"], 1) << gone.dump();
  EXPECT_EQ(gone["data"], json({{"sessionId", started["data"]["sessionId"]}})) << gone.dump();
  EXPECT_EQ(gone["error"]["message"], "session_error");
  EXPECT_EQ(gone["error"]["description"], "аудиоустройство «RigMic» отключено — запись продолжится, когда оно вернётся")
      << gone.dump();
  EXPECT_EQ(server_->SessionManager()->SessionCount(), 1u) << "the session goes on while its device is away";
  // The source gets the same name as before. The device id is derived from that name, so the
  // session can tell that its own microphone is back.
  ASSERT_EQ(rig.Run("pactl load-module module-remap-source source_name=rig_mic master=rig_mic_feed.monitor "
                    "source_properties=device.description=RigMic"),
            0);
  // The return is told as a session_status message with code 0, and not as another
  // session_callback.
  EXPECT_EQ(next(), json::parse(R"({"action":"recognition.session_status","actionKey":"","code":0,)"
                                R"("data":{"sessionId":")" + started["data"]["sessionId"].get<std::string>() +
                                R"(","state":"working"}})"));
  EXPECT_EQ(server_->SessionManager()->SessionCount(), 1u);
}

// A recognizer whose health the test tells, as a cloud recognizer that loses
// and regains its server would.
class AilingRecognizer final : public audio::Recognizer {
 public:
  // The wire between the test and the recognizer: the recognizer stores its listener here and the
  // test speaks into it. Both hold it through a shared pointer, so it outlives the recognizer and
  // can still be used after the session has stopped.
  struct Line {
    std::mutex mu;
    audio::HealthFunc listener;
    // An error is bad news and nullopt means that all is well again. The lock is held during the
    // call, so a listener cannot be replaced halfway through; for the same reason a listener must
    // not call OnHealth, as the mutex would lock itself out. Without a listener the news is
    // dropped.
    void Say(const std::optional<Error>& news) {
      std::lock_guard lock(mu);
      if (listener) listener(news);
    }
  };
  explicit AilingRecognizer(std::shared_ptr<Line> line) : line_(std::move(line)) {}
  ~AilingRecognizer() override { Stop(); }
  // Takes the place of any earlier listener; an empty function makes Say do nothing.
  void OnHealth(audio::HealthFunc listener) override {
    std::lock_guard lock(line_->mu);
    line_->listener = std::move(listener);
  }
  std::shared_ptr<audio::ResultQueue> ResultChan() override { return results_; }
  // Produces no results. The queue stays empty and open until Stop closes it, so the session has
  // no reason to end by itself.
  void Start() override {}
  void Stop() override { results_->Close(); }  // the line stays: news told later must go nowhere

 private:
  std::shared_ptr<Line> line_;
  std::shared_ptr<audio::ResultQueue> results_ = std::make_shared<audio::ResultQueue>(audio::Recognizer::kResultCapacity);
};

TEST_F(LocalServiceTest, ARecognizerThatFailsAndRecoversIsReportedWithItsSession) {
  auto line = std::make_shared<AilingRecognizer::Line>();
  // The factory hands the test's own line to the recognizer it makes. With a single session there
  // is a single listener on it.
  Start([line](const std::string&, std::shared_ptr<audio::CaptureStream>,
               const nlohmann::json&) -> Result<std::unique_ptr<audio::Recognizer>> {
    return std::unique_ptr<audio::Recognizer>(std::make_unique<AilingRecognizer>(line));
  }, std::make_shared<kelvoran::testing::QuietProvider>());
  WsClient c(server_->Port());
  const json started = Ask(c, StartRequest("s"));
  ASSERT_EQ(started["code"], 0) << started.dump();
  const std::string id = started["data"]["sessionId"];
  // Builds the whole message expected for a reason, so that the comparison below also catches
  // extra fields. The action key is empty because no request asked for this message.
  const auto failed = [&](const std::string& reason) {
    return json{{"action", "recognition.session_callback"}, {"actionKey", ""}, {"code", 1},
                {"data", {{"sessionId", id}}}, {"error", {{"message", "session_error"}, {"description", reason}}}};
  };
  const json working = {{"action", "recognition.session_status"}, {"actionKey", ""}, {"code", 0},
                        {"data", {{"sessionId", id}, {"state", "working"}}}};

  // Each piece of news reaches the page in the order told; the session goes on throughout.
  line->Say(Error("Сервер распознавания недоступен"));
  // News told without a listener is lost, so expecting all four messages means that the listener
  // has to be in place by the time the start request is answered.
  line->Say(Error("На сервере не установлена модель распознавания речи"));
  line->Say(std::nullopt);
  line->Say(Error("Сервер распознавания недоступен"));
  // The same reason is expected again after the recovery: it counts as new because the state
  // changed in between.
  for (const json& want : {failed("Сервер распознавания недоступен"),
                           failed("На сервере не установлена модель распознавания речи"), working,
                           failed("Сервер распознавания недоступен")}) {
    const auto got = c.Read(10s);
    ASSERT_TRUE(got.has_value()) << want.dump();
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(server_->SessionManager()->SessionCount(), 1u);

  // Once stopped, the session's recognizer is heard no more.
  EXPECT_EQ(Ask(c, Request("recognition.stop_session", "t", json{{"sessionId", id}}))["code"], 0);
  line->Say(std::nullopt);
  // A status message let through after the stop would be read here first, and its empty key would
  // not match.
  EXPECT_EQ(Ask(c, Request("get_info", "after"))["actionKey"], "after");
}

TEST_F(LocalServiceTest, RecognitionCallbacksAndClosingTheConnectionStopsItsSessions) {
  kelvoran::testing::PulseRig rig;
  ASSERT_TRUE(rig.Running());
  Start(Scripted({audio::RecognitionResult::MakePartial("привет"), audio::RecognitionResult::MakeFinalRefinement("Привет.")}));
  // Starts before the requests, so that the logging of the token option is covered as well.
  kelvoran::testing::LogCapture log;
  auto c = std::make_unique<WsClient>(server_->Port());

  const json devices = Ask(*c, Request("audio.get_devices", "d"));
  ASSERT_EQ(devices["code"], 0) << devices.dump();
  const std::string mic = audio::DeviceIdFromBytes("rig_mic");
  // The whole entry is compared, and it has to come first in the list.
  EXPECT_EQ(devices["data"]["devices"][0], json::parse(R"({"type":"INPUT","deviceId":")" + mic + R"(","name":"RigMic","default":true})"));
  // Several loopback devices may be listed. The flag is set by the entry marked as default, and
  // only if that is the rig's speaker.
  bool loopback_default = false;
  for (const auto& d : devices["data"]["devices"]) {
    if (d["type"] == "LOOPBACK" && d["default"] == true) loopback_default = d["name"] == "RigSpeaker";
  }
  EXPECT_TRUE(loopback_default);
  EXPECT_EQ(Ask(*c, Request("audio.get_default_device", "dd", json{{"type", "LOOPBACK"}}))["data"],
            json::parse(R"({"devices":[{"deviceId":")" + audio::DeviceIdFromBytes("rig_speaker") + R"(","name":"RigSpeaker","type":"LOOPBACK"}]})"));
  // The data acts as a filter on the type: the list for INPUT is expected to hold two devices, and
  // the loopback ones are left out.
  EXPECT_EQ(Ask(*c, Request("audio.get_devices", "i", json{{"type", "INPUT"}}))["data"]["devices"].size(), 2u);

  // The token is a marker that the log checks at the end look for.
  const json started = Ask(*c, Request("recognition.start_session", "s",
                                       json{{"recognizer", "local"}, {"device", mic}, {"options", {{"token", "TOPSECRET-1"}}}}));
  ASSERT_EQ(started["code"], 0) << started.dump();
  const std::string id = started["data"]["sessionId"];
  // A result carries all three kinds of text, and those that do not apply are present but empty.
  const json first = *c->Read();
  EXPECT_EQ(first, json::parse(R"({"action":"recognition.session_callback","actionKey":"","code":0,"data":{"sessionId":")" + id +
                               R"(","result":{"partial":{"text":"привет"},"final":{"text":""},"finalRefinement":{"text":""}}}})"));
  EXPECT_EQ((*c->Read())["data"]["result"]["finalRefinement"]["text"], "Привет.");
  EXPECT_EQ(server_->SessionManager()->SessionCount(), 1u);

  c->Close();  // the page went away: nobody can reach its sessions any more
  EXPECT_TRUE(Eventually([&] { return server_->SessionManager()->SessionCount() == 0; }));
  EXPECT_EQ(server_->SessionManager()->SessionCount(), 0u);
  EXPECT_FALSE(log.Contains("TOPSECRET"));
  // The request appears in the log as an escaped string inside another one, which is why the
  // pattern has backslashes before the quotes. Finding the masked value shows that the options
  // were logged, so the missing token above is due to masking and not to silence.
  EXPECT_TRUE(log.Contains("\"token\\\":\\\"***\\\""));
}

TEST_F(LocalServiceTest, OnDeviceRecognitionOfTheVirtualMicrophone) {
  kelvoran::testing::PulseRig rig;
  ASSERT_TRUE(rig.Running());
  kelvoran::testing::ModelWorkdir work;
  ASSERT_TRUE(work.WriteModel());
  using kelvoran::testing::Noise;
  using kelvoran::testing::Quiet;
  // Two bursts of noise, each followed by a longer quiet stretch that lets the recognizer finish
  // the phrase. This is what gives the two pairs of callbacks expected below.
  const auto audio = kelvoran::testing::Join({Quiet(0.3), Noise(0.4, 1), Quiet(1.5), Noise(0.4, 2), Quiet(1.5)});
  const auto raw = work.Path() / "bursts.raw";
  kelvoran::testing::WriteFileText(raw, std::string(audio.begin(), audio.end()));
  Start();
  WsClient c(server_->Port());

  const json started = Ask(c, Request("recognition.start_session", "s",
                                      json{{"recognizer", "local"},
                                           {"device", audio::DeviceIdFromBytes("rig_mic")},
                                           {"options", {{"languages", {"ru-RU"}}}}}));
  ASSERT_EQ(started["code"], 0) << started.dump();
  const std::string id = started["data"]["sessionId"];
  // Raw samples have no header, so the format is spelled out: 16-bit little endian, 16000 Hz, one
  // channel. The sound is played into rig_mic_feed, whose monitor is the source behind rig_mic.
  // The session is started first, so that it hears the beginning.
  ASSERT_EQ(rig.Run("pacat -d rig_mic_feed --format=s16le --rate=16000 --channels=1 --raw '" + raw.string() + "'"), 0);
  // Starts from three empty texts and fills in the one of the given kind, so the comparison also
  // proves that the other two stay empty.
  const auto callback = [&](const char* kind) {
    json result = {{"partial", {{"text", ""}}}, {"final", {{"text", ""}}}, {"finalRefinement", {{"text", ""}}}};
    result[kind]["text"] = "beep";
    return json{{"action", "recognition.session_callback"}, {"actionKey", ""}, {"code", 0},
                {"data", {{"sessionId", id}, {"result", result}}}};
  };
  // Each burst is expected to give one partial and then one refinement. The final kind is not used
  // here.
  for (const char* kind : {"partial", "finalRefinement", "partial", "finalRefinement"}) {
    const auto message = c.Read();
    ASSERT_TRUE(message.has_value()) << kind;
    EXPECT_EQ(*message, callback(kind));
  }
  // Ask takes the next message as the answer, so this also fails if a fifth callback arrives
  // before it.
  const json stopped = Ask(c, Request("recognition.stop_session", "t", json{{"sessionId", id}}));
  EXPECT_EQ(stopped["code"], 0) << stopped.dump();
}

TEST_F(LocalServiceTest, McpSessionsWithARealServer) {
  // Fails at once if the server's script is not installed, rather than with a puzzling error from
  // the session later.
  ASSERT_TRUE(std::filesystem::exists(kEverything));
  Start();
  WsClient c(server_->Port());
  const json started = Ask(c, Request("mcp.start_session", "m",
                                      json{{"options", {{"mcpServers", {{"everything", {{"command", "node"}, {"args", {kEverything, "stdio"}}}}}}}}}));
  ASSERT_EQ(started["code"], 0) << started.dump();
  const std::string id = started["data"]["sessionId"];

  // Answers come as callbacks; read until the one with the wanted JSON-RPC id.
  auto call = [&](int rpc_id, const std::string& method, json params) {
    const json message = {{"jsonrpc", "2.0"}, {"id", rpc_id}, {"method", method}, {"params", params}};
    const std::string key = "send" + std::to_string(rpc_id);
    // The JSON-RPC message travels as a string inside the request and not as a nested object,
    // hence the dump.
    c.Send(Request("mcp.send", key, json{{"sessionId", id}, {"message", message.dump()}}));
    // The response to mcp.send and the callback may come in either order.
    json answer;
    bool responded = false;
    // Other callbacks, such as notifications from the server, may come in between and are skipped.
    // The count keeps a stream of them from holding the test forever.
    for (int i = 0; i < 20 && !(responded && !answer.is_null()); ++i) {
      auto m = c.Read(30s);
      if (!m) break;
      if ((*m)["actionKey"] == key) {
        EXPECT_EQ((*m)["code"], 0) << m->dump();
        EXPECT_FALSE(m->contains("data"));
        responded = true;
      } else if ((*m)["action"] == "mcp.send_callback" && (*m)["data"]["result"].is_object() &&
                 (*m)["data"]["result"]["id"] == rpc_id) {
        EXPECT_EQ((*m)["data"]["sessionId"], id);
        answer = (*m)["data"]["result"];
      }
    }
    EXPECT_TRUE(responded);
    return answer;
  };
  // The name is the proxy's own, so the handshake is answered by the proxy and does not show the
  // server behind it.
  EXPECT_EQ(call(1, "initialize", {{"protocolVersion", "2024-11-05"}})["result"]["serverInfo"]["name"],
            mcp::kProxyName);
  // The tool belongs to the server behind the proxy, so finding it shows that the list was passed
  // on, with the name unchanged.
  bool echo = false;
  const json tools = call(2, "tools/list", json::object());
  for (const auto& t : tools["result"]["tools"]) echo |= t["name"] == "echo";
  EXPECT_TRUE(echo) << tools.dump();
  // Non-ASCII text makes the round trip through node and back. dump leaves UTF-8 as it is by
  // default, so the word can be searched for directly.
  const json result = call(3, "tools/call", {{"name", "echo"}, {"arguments", {{"message", "эхо"}}}});
  EXPECT_NE(result.dump().find("эхо"), std::string::npos) << result.dump();

  EXPECT_EQ(Ask(c, Request("mcp.stop_session", "stop", json{{"sessionId", id}}))["data"]["sessionId"], id);
  // Checked without waiting, so the session has to be off the list before its stop request is
  // answered.
  EXPECT_EQ(server_->McpManager()->SessionCount(), 0u);
}

}  // namespace
}  // namespace kelvoran::local
