// MCP sessions with real tool servers from npm (native/tests/mcp-servers).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "mcp/mcp_session_manager.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_home.hpp"

namespace kelvoran::mcp {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using kelvoran::testing::Accepts;
using kelvoran::testing::Eventually;
using kelvoran::testing::FreePort;

// Built from the source directory given at compile time, so the working directory does not matter.
// The paths also serve as search text for finding the server processes, and this one is a prefix
// of both scripts.
const std::string kServers = std::string(KELVORAN_SOURCE_DIR) + "/native/tests/mcp-servers/node_modules/@modelcontextprotocol/";
const std::string kEverything = kServers + "server-everything/dist/index.js";
const std::string kFilesystem = kServers + "server-filesystem/dist/index.js";

// Collects the session's messages by id.
class Client {
 public:
  explicit Client(MCPSessionManager& m) : m_(m) {}
  // The callback keeps a pointer to this client, so the client must outlive the sessions that use
  // it. Answers may arrive on another thread, hence the lock.
  RawCallback Callback() {
    return [this](const std::string&, const std::string& msg) {
      std::lock_guard lock(mu_);
      const auto j = json::parse(msg);
      // An answer has an id and no method; requests and notifications from the server side are
      // dropped. The key is the id as JSON text, so the number 1 becomes "1", the same text that
      // Ask builds with to_string.
      if (j.contains("id") && !j.contains("method")) answers_[j["id"].dump()] = j;
      cv_.notify_all();
    };
  }
  json Ask(const std::string& session, int id, const std::string& method, json params = json::object(),
           std::chrono::seconds timeout = 60s) {
    const json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    // Sent before the lock is taken, so the callback is free to store an answer while Send is
    // still running.
    EXPECT_TRUE(m_.Send(session, req.dump()).ok());
    std::unique_lock lock(mu_);
    // The condition is tested before the first wait, so an answer that came in early is not
    // missed. Answers stay in the map, so an id must not be used twice with one client: the second
    // call would return the old answer at once. A timeout gives a null value.
    cv_.wait_for(lock, timeout, [&] { return answers_.count(std::to_string(id)) > 0; });
    return answers_.count(std::to_string(id)) ? answers_[std::to_string(id)] : json();
  }

 private:
  MCPSessionManager& m_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, json> answers_;
};

std::vector<std::string> ToolNames(const json& list) {
  std::vector<std::string> names;
  // The list is const, and a const lookup in nlohmann::json does not create a missing member, so
  // the answer must really hold result.tools.
  for (const auto& t : list["result"]["tools"]) names.push_back(t["name"]);
  return names;
}

bool Has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The pids of this process's children whose command line mentions `needle`
// (other test runs on the machine may run the same servers).
std::vector<pid_t> ProcessesWith(const std::string& needle) {
  std::vector<pid_t> pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // /proc also holds entries that are not processes; those with purely numeric names are pids.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    // The arguments in cmdline are separated by NUL bytes, so the file is read whole and the
    // needle has to lie within a single argument.
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(needle) == std::string::npos) continue;
    std::ifstream stat_in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or parentheses, so
    // parsing starts after the last one. From "12 (a) b) S 34" the state is S and the parent 34. A
    // process that has ended meanwhile may leave no text, and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid);
    // A zombie has already ended and just waits to be reaped, so it does not count as running.
    if (ppid == ::getpid() && state != 'Z') pids.push_back(std::stoi(name));
  }
  return pids;
}

class McpServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so missing packages show up as
    // this one message.
    ASSERT_TRUE(std::filesystem::exists(kEverything)) << "run npm ci in native/tests/mcp-servers";
    std::filesystem::create_directories(dir_.Path() / "files");
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before a server starts.
    std::ofstream(dir_.Path() / "files" / "hello.txt") << "привет из файла";
  }
  json Options(json servers) { return json{{"mcpServers", std::move(servers)}}; }
  json Everything() { return {{"command", "node"}, {"args", {kEverything, "stdio"}}}; }
  json Filesystem() { return {{"command", "node"}, {"args", {kFilesystem, (dir_.Path() / "files").string()}}}; }

  kelvoran::testing::TempDir dir_;
  // Declared between the other two for a reason: the client takes a reference to the manager, and
  // the directory has to outlast the manager whose servers use it.
  MCPSessionManager m_;
  Client client_{m_};
};

TEST_F(McpServersTest, TwoServersAreMergedAndAMissingOneIsSkipped) {
  kelvoran::testing::LogCapture log;
  json options = Options({{"everything", Everything()},
                          {"files", Filesystem()},
                          {"broken", {{"command", "/nonexistent/mcp-server"}}}});
  auto s = m_.StartSession(&options, client_.Callback());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // StartSession writes the container setting back into the caller's options, even where none was
  // given.
  EXPECT_EQ(options["mcpServers"]["files"]["container"], false);

  const json init = client_.Ask(s->id, 1, "initialize",
                                {{"protocolVersion", "2024-11-05"}, {"capabilities", json::object()},
                                 {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_TRUE(init["result"]["capabilities"].contains("tools"));
  const auto tools = ToolNames(client_.Ask(s->id, 2, "tools/list"));
  EXPECT_TRUE(Has(tools, "echo")) << json(tools).dump();
  EXPECT_TRUE(Has(tools, "read_text_file") || Has(tools, "read_file")) << json(tools).dump();

  const json echo = client_.Ask(s->id, 3, "tools/call", {{"name", "echo"}, {"arguments", {{"message", "привет"}}}});
  EXPECT_NE(echo["result"]["content"][0]["text"].get<std::string>().find("привет"), std::string::npos) << echo.dump();
  const std::string read_tool = Has(tools, "read_text_file") ? "read_text_file" : "read_file";
  const json file = client_.Ask(s->id, 4, "tools/call",
                                {{"name", read_tool}, {"arguments", {{"path", (dir_.Path() / "files" / "hello.txt").string()}}}});
  EXPECT_NE(file.dump().find("привет из файла"), std::string::npos) << file.dump();

  int warnings = 0;
  // Each true condition adds one, so this counts the lines that are warnings and also name the
  // broken server.
  for (const auto& l : log.Lines()) warnings += l.find("level=warning") != std::string::npos && l.find("broken") != std::string::npos;
  EXPECT_EQ(warnings, 1) << log.All();
  ASSERT_TRUE(s->stop().ok());
}

TEST_F(McpServersTest, AKilledServerFailsItsCallsWhileTheOtherServes) {
  json options = Options({{"everything", Everything()}, {"files", Filesystem()}});
  auto s = m_.StartSession(&options, client_.Callback());
  ASSERT_TRUE(s.ok());
  const auto pids = ProcessesWith(kEverything);
  ASSERT_EQ(pids.size(), 1u);
  // Capturing starts just before the kill, so the line awaited below cannot stem from anything
  // earlier.
  kelvoran::testing::LogCapture log;
  ::kill(pids[0], SIGKILL);
  ASSERT_TRUE(log.WaitFor("msg=\"MCP server ended: ")) << log.All();
  // The call is made once the end of the server is known. It must still be answered, with an
  // error: silence would give a null value after the timeout, which has no "error" member.
  const json dead = client_.Ask(s->id, 1, "tools/call", {{"name", "echo"}, {"arguments", {{"message", "x"}}}});
  EXPECT_TRUE(dead.contains("error")) << dead.dump();
  const json alive = client_.Ask(s->id, 2, "tools/call", {{"name", "list_allowed_directories"}, {"arguments", json::object()}});
  EXPECT_TRUE(alive.contains("result")) << alive.dump();
  ASSERT_TRUE(s->stop().ok());
}

TEST_F(McpServersTest, StoppingASessionEndsEveryServerProcess) {
  const auto others = ProcessesWith(kServers);  // servers of other runs on this machine
  auto ours = [&] {
    std::vector<pid_t> pids;
    for (pid_t p : ProcessesWith(kServers)) {
      if (std::find(others.begin(), others.end(), p) == others.end()) pids.push_back(p);
    }
    return pids;
  };
  json options = Options({{"everything", Everything()}, {"files", Filesystem()}});
  auto s = m_.StartSession(&options, client_.Callback());
  ASSERT_TRUE(s.ok());
  const auto before = ours();
  EXPECT_EQ(before.size(), 2u);
  ASSERT_TRUE(m_.StopSession(s->id, "stopped").ok());
  EXPECT_TRUE(Eventually([&] { return ours().empty(); }));
  // Signal 0 delivers nothing and just tests whether the pid exists. A zombie would still exist,
  // so a failure here means the servers were reaped as well, which ours() cannot tell because it
  // leaves zombies out.
  for (pid_t p : before) EXPECT_NE(::kill(p, 0), 0) << p;
  EXPECT_EQ(m_.Send(s->id, "{}").error().Message(), "mcp session not found");
  EXPECT_EQ(m_.StopSession(s->id, "stopped").error().Message(), "mcp session not found");
}

TEST_F(McpServersTest, StoppingASessionClosesItsServersSideBySide) {
  // Each server, once its input is closed, marks that it is closing and waits (a while at most)
  // for the others to be closing too: only servers closed side by side all see that.
  const std::string script =
      "cd \"$0\" && node " + kEverything + " stdio; touch \"$1.closing\"; i=0; "
      "until [ -f a.closing ] && [ -f b.closing ] && [ -f c.closing ]; do sleep 0.05; i=$((i+1)); [ $i -gt 100 ] && exit 0; done; "
      "touch \"$1.saw-all\"";
  json servers = json::object();
  for (const std::string name : {"a", "b", "c"}) {
    // With sh -c, the first argument after the script is $0 and the next is $1: here the shared
    // directory and the server's name.
    servers[name] = {{"command", "sh"}, {"args", {"-c", script, dir_.Path().string(), name}}};
  }
  json options = Options(servers);
  auto s = m_.StartSession(&options, client_.Callback());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_TRUE(s->stop().ok());
  // Closed one after another, the first server would find no marks from the others, give up after
  // about 100 waits of 0.05 s, some five seconds, and exit without writing its file.
  for (const std::string name : {"a", "b", "c"}) {
    EXPECT_TRUE(std::filesystem::exists(dir_.Path() / (name + ".saw-all"))) << name << " was closed alone";
  }
}

TEST_F(McpServersTest, SendsRacingAStopNeverTouchAStoppedSession) {
  json options = Options({{"everything", Everything()}});
  for (int round = 0; round < 3; ++round) {
    auto s = m_.StartSession(&options, client_.Callback());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
      while (!stop) (void)m_.Send(s->id, ping);
    });
    // Gives the sender time to be in the middle of its calls when the stop comes.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(s->stop().ok());
    stop = true;
    // The thread holds references to s and stop, so it must end before this round's variables do.
    // What its sends returned is ignored, as those after the stop are bound to fail.
    sender.join();
  }
}

TEST_F(McpServersTest, AServerOverSse) {
  const int port = FreePort();
  // The test starts this server itself, so it also has to signal and reap it at the end. If node
  // cannot be run, _exit leaves the child at once without running the rest of the test a second
  // time.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("PORT", std::to_string(port).c_str(), 1);
    ::execlp("node", "node", kEverything.c_str(), "sse", nullptr);
    ::_exit(127);
  }
  // Waiting for the port comes first, since a session started too early would find nothing
  // listening.
  EXPECT_TRUE(Eventually([&] { return Accepts(port); })) << "the SSE server did not listen on " << port;
  json options = Options({{"remote", {{"type", "sse"}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/sse"}}}});
  auto s = m_.StartSession(&options, client_.Callback());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const json echo = client_.Ask(s->id, 1, "tools/call", {{"name", "echo"}, {"arguments", {{"message", "по сети"}}}});
  EXPECT_NE(echo.dump().find("по сети"), std::string::npos) << echo.dump();
  ASSERT_TRUE(s->stop().ok());
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(McpServersTest, AServerThatWritesGarbageIsLoggedNotFatal) {
  kelvoran::testing::LogCapture log;
  // Garbage before a real server's output: the lines are logged, the server still serves.
  const std::string script = "echo 'this is not json'; echo '[1,2'; exec node " + kEverything + " stdio";
  // The exec in the script lets node take over the shell's process and its pipes, so the garbage
  // and the real answers come through the same stream.
  json options = Options({{"noisy", {{"command", "sh"}, {"args", {"-c", script}}}}});
  auto s = m_.StartSession(&options, client_.Callback());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const json echo = client_.Ask(s->id, 1, "tools/call", {{"name", "echo"}, {"arguments", {{"message", "ok"}}}});
  EXPECT_TRUE(echo.contains("result")) << echo.dump();
  // No waiting is needed: the garbage stands before the echo answer in the stream, so it has been
  // read by now.
  EXPECT_TRUE(log.Contains("wrote a line that is not JSON"));
  ASSERT_TRUE(s->stop().ok());
}

}  // namespace
}  // namespace kelvoran::mcp
