// The tool-server transports against real MCP servers (the npm packages in
// tests/mcp-servers, installed by scripts/setup), small shell commands as stdio
// servers with odd output, and a canned HTTP server for the event-stream format.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/backend_transport.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_home.hpp"

namespace kelvoran::mcp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using kelvoran::testing::Accepts;
using kelvoran::testing::Eventually;
using kelvoran::testing::FreePort;

// Waits are bounded so that a broken transport fails the test instead of hanging it;
// nothing asserts on how long anything took.
constexpr std::chrono::milliseconds kPatience = 30s;

fs::path ServersDir() {
  return fs::path(KELVORAN_SOURCE_DIR) / "native/tests/mcp-servers/node_modules/@modelcontextprotocol";
}
std::string EverythingServer() {
  return (ServersDir() / "server-everything/dist/index.js").string();
}
std::string FilesystemServer() {
  return (ServersDir() / "server-filesystem/dist/index.js").string();
}

// ASSERT_TRUE returns from the function it stands in, so a missing package marks the test as
// failed but does not leave the calling test's body.
void RequireServers() {
  ASSERT_TRUE(fs::exists(EverythingServer())) << EverythingServer() << " is missing: run scripts/setup";
  ASSERT_TRUE(fs::exists(FilesystemServer())) << FilesystemServer() << " is missing: run scripts/setup";
}

// What a transport delivered: messages in order, and how it closed. The handlers share
// the record, so it may go before or after the transport.
class Inbox {
 public:
  // The lambdas copy the shared_ptr and do not capture `this`. A transport that still reports
  // something after its Inbox has gone writes into a record that is still alive. Attach comes
  // before Start in the tests, so output that arrives at once is recorded too.
  void Attach(BackendTransport& t) {
    t.SetHandlers(
        [d = d_](std::string m) {
          std::lock_guard lock(d->mu);
          d->messages.push_back(std::move(m));
          d->cv.notify_all();
        },
        [d = d_](const Error& why) {
          std::lock_guard lock(d->mu);
          // Each call is counted, while `closed` keeps just the latest reason. The count is what
          // lets a test tell one report from two.
          ++d->closed_count;
          d->closed = why.Message();
          d->cv.notify_all();
        });
  }

  // Waits until `ready` holds for the messages; false when patience ran out.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& ready) {
    // `ready` runs with the mutex held, so it must not call other methods of this Inbox: the mutex
    // is not recursive and the test would hang. The condition is checked before the first wait, so
    // messages that came earlier count as well.
    std::unique_lock lock(d_->mu);
    return d_->cv.wait_for(lock, kPatience, [&] { return ready(d_->messages); });
  }
  // Messages are not removed when read, so n counts from the start of the transport and not from
  // the last wait. More than n messages also satisfy it; a test that needs an exact list has to
  // compare Messages() afterwards.
  bool WaitForCount(std::size_t n) {
    return WaitFor([n](const auto& m) { return m.size() >= n; });
  }
  // Gives nullopt when patience ran out, which is how a test tells a missing report from a report
  // with an empty reason.
  std::optional<std::string> WaitClosed() {
    std::unique_lock lock(d_->mu);
    d_->cv.wait_for(lock, kPatience, [&] { return d_->closed.has_value(); });
    return d_->closed;
  }
  // Returns a copy, because the handlers may append while the caller is still looking through the
  // list.
  std::vector<std::string> Messages() {
    std::lock_guard lock(d_->mu);
    return d_->messages;
  }
  int ClosedCount() {
    std::lock_guard lock(d_->mu);
    return d_->closed_count;
  }

 private:
  // `mu` guards every other field here; the handlers and the waiting test touch them from
  // different threads.
  struct Data {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> messages;
    std::optional<std::string> closed;
    int closed_count = 0;
  };
  std::shared_ptr<Data> d_ = std::make_shared<Data>();
};

// A JSON-RPC client over a transport, enough for the handshake and a few calls.
class RpcClient {
 public:
  // Both arguments are kept as references and must outlive the client. Use one client per Inbox: a
  // new client numbers its calls from 1 again while the Inbox keeps old answers, so its first call
  // would accept the answer to the first call of an earlier client.
  RpcClient(BackendTransport& t, Inbox& inbox) : t_(t), inbox_(inbox) {}

  // Sends a request and waits for the answer with the same id, whatever else arrives in between.
  // Without an answer it records a failure and returns a null json, on which contains("result") is
  // false, so the caller's own check stops the test.
  json Call(const std::string& method, json params) {
    const int id = ++next_id_;
    json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    auto sent = t_.Send(request.dump());
    EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error().Message());
    json response;
    const bool got = inbox_.WaitFor([&](const std::vector<std::string>& messages) {
      for (const auto& m : messages) {
        // Parsing without exceptions turns a line that is not JSON into a discarded value, which
        // is_object() rejects.
        json j = json::parse(m, nullptr, false);
        // A server may send requests of its own, and their ids are counted separately from ours. A
        // message with id 2 and a `method` is such a request, not the answer to our call 2.
        if (j.is_object() && j.contains("id") && j["id"] == id && !j.contains("method")) {
          response = j;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(got) << "no answer to " << method;
    return response;
  }

  // A message without an id is a notification in JSON-RPC and gets no answer, so there is nothing
  // to wait for here.
  void Notify(const std::string& method) {
    auto sent = t_.Send(json{{"jsonrpc", "2.0"}, {"method", method}}.dump());
    EXPECT_TRUE(sent.ok());
  }

  // initialize, initialized, tools/list, tools/call echo: the round a proxy makes with a new server.
  void CheckEverythingServer() {
    // The order is the protocol's: the server has to answer initialize and be told that the client
    // is initialized before tools are listed or called. The ASSERTs end this method alone, so
    // statements after it in the calling test still run.
    json init = Call("initialize", {{"protocolVersion", "2024-11-05"},
                                    {"capabilities", json::object()},
                                    {"clientInfo", {{"name", "transport-test"}, {"version", "1"}}}});
    ASSERT_TRUE(init.contains("result")) << init.dump();
    EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
    EXPECT_TRUE(init["result"]["capabilities"].contains("tools"));
    Notify("notifications/initialized");

    // json::object() makes params an empty object; a bare {} as the argument would make it null.
    json list = Call("tools/list", json::object());
    ASSERT_TRUE(list.contains("result")) << list.dump();
    std::vector<std::string> names;
    for (const auto& tool : list["result"]["tools"]) names.push_back(tool["name"]);
    EXPECT_THAT(names, ::testing::Contains("echo"));

    // The accented letter and the inner quotes show that UTF-8 and JSON escapes come through
    // unchanged in both directions.
    json echo = Call("tools/call", {{"name", "echo"}, {"arguments", {{"message", "héllo \"there\""}}}});
    ASSERT_TRUE(echo.contains("result")) << echo.dump();
    EXPECT_EQ(echo["result"]["content"][0]["text"], "Echo: héllo \"there\"");
  }

 private:
  BackendTransport& t_;
  Inbox& inbox_;
  int next_id_ = 0;
};

struct ProcInfo {
  pid_t pid;
  pid_t ppid;
  pid_t pgrp;
  char state;
};

// Takes a snapshot of the process table from Linux's /proc. Processes come and go while it is
// read, so an entry that cannot be read or parsed is skipped and is no failure.
std::vector<ProcInfo> Processes() {
  std::vector<ProcInfo> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // The directories of processes have purely numeric names; entries such as "self" or "meminfo"
    // are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The second field is the program name in parentheses, and it may itself hold spaces and
    // parentheses. Parsing starts after the last one: "42 (a) b) S 1 42 ..." leaves " S 1 42 ...",
    // which gives state S, parent 1 and group 42.
    const auto close = stat.rfind(')');
    ProcInfo p{static_cast<pid_t>(std::stol(name)), 0, 0, 0};
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %d %d", &p.state, &p.ppid, &p.pgrp) != 3) {
      continue;
    }
    all.push_back(p);
  }
  return all;
}

// The children of this test process (the servers it started), ended but not reaped ones too.
std::vector<pid_t> Children() {
  // Direct children alone are found, not what they started in turn. Tests that take the single
  // entry as their server depend on earlier transports having reaped theirs.
  std::vector<pid_t> pids;
  for (const auto& p : Processes()) {
    if (p.ppid == ::getpid()) pids.push_back(p.pid);
  }
  return pids;
}

// The processes of a group that still run (zombies left to a parent that never reaps do not count).
std::vector<pid_t> LiveGroupMembers(pid_t pgid) {
  // A process keeps its group when its parent ends, so this still finds what a server left behind
  // after the server itself is gone. The callers pass the server's pid, which relies on the
  // transport making each server the leader of its own group.
  std::vector<pid_t> pids;
  for (const auto& p : Processes()) {
    if (p.pgrp == pgid && p.state != 'Z' && p.state != 'X') pids.push_back(p.pid);
  }
  return pids;
}

// The script is one argument to `sh -c`, so its quotes and redirections are read by that shell
// alone. The name identifies the server in the log.
ProcessSpec Shell(std::string script, std::string name = "shell") {
  return ProcessSpec{"sh", {"-c", std::move(script)}, {}, std::move(name)};
}

// `extra` follows the script's path and picks the mode, such as "stdio" or "sse"; `env` carries
// settings such as the port.
ProcessSpec Everything(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
  std::vector<std::string> args = {EverythingServer()};
  args.insert(args.end(), extra.begin(), extra.end());
  return ProcessSpec{"node", std::move(args), std::move(env), "everything"};
}

// ---------------------------------------------------------------- stdio

TEST(StdioTransport, TalksToTheEverythingServerAndLogsItsStandardError) {
  RequireServers();
  // Capturing begins before the server is started, so that a line it writes right at startup is
  // not missed.
  testing::LogCapture log;
  auto t = MakeStdioTransport(Everything({"stdio"}));
  Inbox inbox;
  inbox.Attach(*t);
  ASSERT_TRUE(t->Start().ok());
  RpcClient(*t, inbox).CheckEverythingServer();
  // The log puts the message in quotes, so quotes inside it appear with a backslash. The wait is
  // needed because standard error is a separate stream from the answers and may be read later than
  // they are.
  EXPECT_TRUE(log.WaitFor("MCP server \\\"everything\\\": Starting default (STDIO) server...", kPatience)) << log.All();
  t->Close();
  EXPECT_EQ(inbox.ClosedCount(), 0) << "Close is no closing by the server";
}

TEST(StdioTransport, TalksToTheFilesystemServer) {
  RequireServers();
  testing::TempDir root;
  testing::WriteFileText(root.Path() / "note.txt", "from the test");
  // The directory on the command line is the one the server allows access to; a note outside it
  // would be refused.
  auto t = MakeStdioTransport(ProcessSpec{"node", {FilesystemServer(), root.Path().string()}, {}, "filesystem"});
  Inbox inbox;
  inbox.Attach(*t);
  ASSERT_TRUE(t->Start().ok());
  RpcClient rpc(*t, inbox);
  json init = rpc.Call("initialize", {{"protocolVersion", "2024-11-05"},
                                      {"capabilities", json::object()},
                                      {"clientInfo", {{"name", "transport-test"}, {"version", "1"}}}});
  ASSERT_TRUE(init.contains("result")) << init.dump();
  rpc.Notify("notifications/initialized");
  json read = rpc.Call("tools/call",
                       {{"name", "read_text_file"}, {"arguments", {{"path", (root.Path() / "note.txt").string()}}}});
  ASSERT_TRUE(read.contains("result")) << read.dump();
  EXPECT_THAT(read["result"]["content"][0]["text"].get<std::string>(), HasSubstr("from the test"));
}

struct GroupCase {
  std::string name;
  std::string script;        // run by sh; $SERVER is the everything server's path
  std::size_t live_members;  // processes of the group to wait for before closing
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its output
// instead of the bytes of the struct.
void PrintTo(const GroupCase& c, std::ostream* os) {
  *os << c.name;
}

class StdioCloseTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(StdioCloseTest, CloseEndsTheServerAndEverythingItStarted) {
  RequireServers();
  const GroupCase& c = GetParam();
  // The pid of the new server is found below as the one child of this process, so a leftover child
  // would make that choice ambiguous.
  ASSERT_TRUE(Children().empty()) << "a server of an earlier test is still running";
  auto t = MakeStdioTransport(ProcessSpec{"sh", {"-c", c.script}, {{"SERVER", EverythingServer()}}, c.name});
  Inbox inbox;
  inbox.Attach(*t);
  ASSERT_TRUE(t->Start().ok());

  const auto children = Children();
  ASSERT_EQ(children.size(), 1u);
  const pid_t leader = children[0];
  // The shell forks its background child some time after Start returns, and closing before that
  // would test a smaller group. For "with_child" the count is 2: the leader, which is first sh and
  // then node under the same pid, and the sleep.
  ASSERT_TRUE(Eventually([&] { return LiveGroupMembers(leader).size() >= c.live_members; }, kPatience));
  // The server answers: it is really up before it is closed.
  json init = RpcClient(*t, inbox).Call("initialize", {{"protocolVersion", "2024-11-05"},
                                                       {"capabilities", json::object()},
                                                       {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
  EXPECT_TRUE(init.contains("result"));

  t->Close();
  // Signal 0 delivers nothing and just asks whether the pid exists. A zombie still exists and
  // would give 0, so ESRCH shows that the process has ended and has also been waited for.
  errno = 0;
  EXPECT_EQ(::kill(leader, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the server process was not reaped";
  // Checked right after Close returns, without Eventually: Close itself has to wait until the
  // whole group has ended.
  EXPECT_THAT(LiveGroupMembers(leader), ::testing::IsEmpty());
  EXPECT_EQ(inbox.ClosedCount(), 0);
  EXPECT_FALSE(t->Send("{}").ok());
  t->Close();  // idempotent
}

// `exec` replaces the shell by node under the same pid, so the group's leader is the server
// itself. Without it the shell would be one more live member, and the counts would no longer
// describe what the cases mean.
INSTANTIATE_TEST_SUITE_P(
    Groups, StdioCloseTest,
    ::testing::Values(
        // Leaves when its input is closed.
        GroupCase{"plain", "exec node \"$SERVER\"", 1},
        // The server leaves, a child of it stays until SIGTERM.
        GroupCase{"with_child", "sleep 600 & exec node \"$SERVER\"", 2},
        // The child ignores SIGTERM (an ignored signal stays ignored across exec): only SIGKILL ends it.
        GroupCase{"child_deaf_to_sigterm", "trap '' TERM; sleep 600 & exec node \"$SERVER\"", 2}),
    [](const auto& info) { return info.param.name; });

TEST(StdioTransport, DeafToEverythingButSigkill) {
  // A server that neither reads its input nor minds SIGTERM is killed.
  auto t = MakeStdioTransport(Shell("trap '' TERM; echo up; exec 0<&-; while :; do sleep 1; done", "deaf"));
  Inbox inbox;
  inbox.Attach(*t);
  ASSERT_TRUE(t->Start().ok());
  // "up" is printed after the trap is set. Closing earlier could let SIGTERM end the shell, and
  // the step to SIGKILL would go untested.
  ASSERT_TRUE(inbox.WaitForCount(1));
  const auto children = Children();
  ASSERT_EQ(children.size(), 1u);
  t->Close();
  EXPECT_THAT(LiveGroupMembers(children[0]), ::testing::IsEmpty());
}

TEST(StdioTransport, ACommandThatCannotRunFailsStart) {
  testing::TempDir dir;
  const fs::path not_executable = dir.Path() / "server.sh";
  testing::WriteFileText(not_executable, "#!/bin/sh\n");
  struct Case {
    std::string command;
    std::string error;
  };
  // The reason comes from Start itself and not from a later on_closed, so the transport has to
  // learn of a failed exec before Start returns. A command with a slash is used as a path; one
  // without is looked up in PATH.
  const std::vector<Case> cases = {
      {"kelvoran-no-such-command", "cannot start \"kelvoran-no-such-command\": No such file or directory"},
      {"/nonexistent/dir/server", "cannot start \"/nonexistent/dir/server\": No such file or directory"},
      {not_executable.string(), "cannot start \"" + not_executable.string() + "\": Permission denied"},
      {"", "cannot start a server: no command given"},
  };
  for (const auto& c : cases) {
    auto t = MakeStdioTransport(ProcessSpec{c.command, {"--flag"}, {}, "broken"});
    Inbox inbox;
    inbox.Attach(*t);
    auto started = t->Start();
    ASSERT_FALSE(started.ok()) << c.command;
    EXPECT_EQ(started.error().Message(), c.error);
    // Children() counts zombies too, so this also shows that a failed Start leaves no unreaped
    // child behind.
    EXPECT_TRUE(Children().empty());
    // Close is allowed after a failed Start, and it reports no closing.
    t->Close();
    EXPECT_EQ(inbox.ClosedCount(), 0);
  }
}

TEST(StdioTransport, TheServersEnvironmentAndPathAreUsed) {
  testing::TempDir bin;
  testing::WriteFileText(bin.Path() / "kelvoran-fake-server", "#!/bin/sh\necho \"$GREETING from $0\"\n");
  fs::permissions(bin.Path() / "kelvoran-fake-server", fs::perms::owner_all);
  // The command is looked up in the server's PATH; env is added to ours (HOME stays).
  auto t = MakeStdioTransport(ProcessSpec{
      "kelvoran-fake-server", {}, {{"PATH", bin.Path().string() + ":/usr/bin:/bin"}, {"GREETING", "hi"}}, "env"});
  Inbox inbox;
  inbox.Attach(*t);
  ASSERT_TRUE(t->Start().ok());
  ASSERT_TRUE(inbox.WaitForCount(1));
  // `$0` is the path under which the script was found, so this one line proves both points:
  // GREETING reached the server, and the command was looked up in the PATH given for it.
  EXPECT_EQ(inbox.Messages()[0], "hi from " + (bin.Path() / "kelvoran-fake-server").string());
}

TEST(StdioTransport, NoDescriptorOfOursReachesTheServer) {
  // The socket would survive an exec by itself, so it stays out of the server just because the
  // transport keeps it out. It is held open until the listing has arrived; closed earlier, it
  // would prove nothing.
  const int leaked = ::socket(AF_INET, SOCK_STREAM, 0);  // without CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  // `ls` reads its own /proc entry, `tr` joins the numbers into one line and `echo` ends that
  // line. An inherited descriptor would show up as one more number, for example "0 1 2 3 5 ".
  auto t = MakeStdioTransport(Shell("ls /proc/self/fd | sort -n | tr '\\n' ' '; echo"));
  Inbox inbox;
  inbox.Attach(*t);
  ASSERT_TRUE(t->Start().ok());
  ASSERT_TRUE(inbox.WaitForCount(1));
  ::close(leaked);
  // 0, 1, 2, and the descriptor ls opens to read the directory.
  EXPECT_EQ(inbox.Messages()[0], "0 1 2 3 ");
}

struct OutputCase {
  std::string name;
  std::string script;
  std::vector<std::string> expected;
};

void PrintTo(const OutputCase& c, std::ostream* os) {
  *os << c.name;
}

class StdioOutputTest : public ::testing::TestWithParam<OutputCase> {};

// Any line is a message (the proxy decides what is JSON); empty lines are skipped; CRLF is accepted.
TEST_P(StdioOutputTest, LinesBecomeMessages) {
  const OutputCase& c = GetParam();
  auto t = MakeStdioTransport(Shell(c.script));
  Inbox inbox;
  inbox.Attach(*t);
  ASSERT_TRUE(t->Start().ok());
  ASSERT_TRUE(inbox.WaitForCount(c.expected.size())) << ::testing::PrintToString(inbox.Messages());
  // Closing is reported after the last message, so from here on the list is complete. The exact
  // comparison below therefore also catches a message too many, which WaitForCount would let pass.
  ASSERT_TRUE(inbox.WaitClosed().has_value());
  EXPECT_EQ(inbox.Messages(), c.expected);
}

// In the first case `echo` gives an empty line and "\r\n" becomes empty once its CR is removed;
// both are skipped, which leaves two messages. "last" has no line end and is delivered when the
// output ends. Five writes of "x" before one line end make the single message "xxxxx".
INSTANTIATE_TEST_SUITE_P(
    Output, StdioOutputTest,
    ::testing::Values(
        OutputCase{"garbage_and_blank_lines",
                   "echo notjson; echo; printf '\\r\\n'; echo '{\"jsonrpc\":\"2.0\"}'",
                   {"notjson", "{\"jsonrpc\":\"2.0\"}"}},
        OutputCase{"crlf", "printf 'one\\r\\ntwo\\r\\n'", {"one", "two"}},
        OutputCase{"last_line_without_end", "printf 'a\\nlast'", {"a", "last"}},
        OutputCase{"many_small_writes", "for i in 1 2 3 4 5; do printf 'x'; done; echo; echo y", {"xxxxx", "y"}}),
    [](const auto& info) { return info.param.name; });

TEST(StdioTransport, SendWritesOneLinePerMessage) {
  auto t = MakeStdioTransport(Shell("cat"));
  Inbox inbox;
  inbox.Attach(*t);
  ASSERT_TRUE(t->Start().ok());
  // Many senders at once: every message comes back whole.
  std::vector<std::thread> senders;
  // Four threads send 50 messages each, 200 in all. Each is over 5000 bytes and so larger than
  // what Linux writes to a pipe in one piece (4096), which means that Send itself has to keep
  // concurrent messages apart.
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < 50; ++i) {
        const std::string m = "{\"sender\":" + std::to_string(s) + ",\"i\":" + std::to_string(i) + ",\"pad\":\"" +
                              std::string(5000, 'a' + s) + "\"}";
        EXPECT_TRUE(t->Send(m).ok());
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(inbox.WaitForCount(200));
  // Order between senders is not fixed, so each message is checked on its own. Mixed writes would
  // either break the JSON or put foreign letters into the padding: sender 2 pads with "c" and
  // nothing else.
  for (const auto& m : inbox.Messages()) {
    json j = json::parse(m, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << m.substr(0, 100);
    EXPECT_EQ(j["pad"], std::string(5000, 'a' + j["sender"].get<int>()));
  }
  // A line break would make the reader see two messages, so Send refuses such text and returns an
  // error.
  auto bad = t->Send("two\nlines");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("line break"));
}

TEST(StdioTransport, TenMegabyteLinesPassWholeBothWays) {
  const std::size_t size = 10 * 1024 * 1024;
  // From the server: one line made by the shell.
  {
    // The zero bytes contain no line end, so `tr` yields 10485760 times "x" on one line, which the
    // first `echo` ends. "after" shows that the next line starts cleanly behind the long one.
    auto t = MakeStdioTransport(Shell("head -c " + std::to_string(size) + " /dev/zero | tr '\\0' x; echo; echo after"));
    Inbox inbox;
    inbox.Attach(*t);
    ASSERT_TRUE(t->Start().ok());
    ASSERT_TRUE(inbox.WaitForCount(2));
    const auto messages = inbox.Messages();
    EXPECT_EQ(messages[0].size(), size);
    EXPECT_EQ(messages[0].find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(messages[1], "after");
  }
  // To the server and back: cat echoes it while we are still writing.
  {
    auto t = MakeStdioTransport(Shell("cat"));
    Inbox inbox;
    inbox.Attach(*t);
    ASSERT_TRUE(t->Start().ok());
    std::string big(size, 'y');
    // Different first and last bytes make a message that lost or shifted its ends differ from the
    // original.
    big.front() = '[';
    big.back() = ']';
    // A pipe holds far less than ten megabytes. cat stops reading once its own output is full, so
    // the transport has to keep reading while Send writes; otherwise each side would wait for the
    // other without end.
    ASSERT_TRUE(t->Send(big).ok());
    ASSERT_TRUE(inbox.WaitForCount(1));
    // The comparison is made inside EXPECT_TRUE so that a mismatch does not print two strings of
    // ten megabytes.
    EXPECT_TRUE(inbox.Messages()[0] == big);
  }
}

TEST(StdioTransport, StandardErrorLinesAreLoggedAndLongOnesCut) {
  testing::LogCapture log;
  auto t = MakeStdioTransport(Shell(
      "head -c 200000 /dev/zero | tr '\\0' e >&2; echo >&2; echo 'second\r' >&2; printf unterminated >&2", "noisy"));
  Inbox inbox;
  inbox.Attach(*t);
  ASSERT_TRUE(t->Start().ok());
  ASSERT_TRUE(inbox.WaitClosed().has_value());
  // "unterminated" is written last on the same stream, so once it is in the log the lines before
  // it are too. It also shows that a last line without a line end is logged.
  ASSERT_TRUE(log.WaitFor("MCP server \\\"noisy\\\": unterminated", kPatience)) << log.All();
  // The closing quote directly after "second" shows that the carriage return was removed.
  EXPECT_TRUE(log.Contains("msg=\"MCP server \\\"noisy\\\": second\"")) << log.All();
  bool found_cut = false;
  for (const auto& line : log.Lines()) {
    if (line.find("(line cut)") == std::string::npos) continue;
    found_cut = true;
    // The two checks pin the cut to the byte: the line keeps a run of 65536 letters but not one of
    // 65537, out of the 200000 written.
    EXPECT_EQ(line.find(std::string(64 * 1024 + 1, 'e')), std::string::npos);
    EXPECT_NE(line.find(std::string(64 * 1024, 'e')), std::string::npos);
  }
  EXPECT_TRUE(found_cut) << "no cut line";
}

struct EndCase {
  std::string name;
  std::string script;
  // Takes the pid of the server. When it is null the script ends by itself and the test just
  // waits.
  std::function<void(pid_t)> end;  // ends the server from outside, or nothing
  std::string why;
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class StdioEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(StdioEndTest, TheServerGoingAwayCallsOnClosedOnce) {
  const EndCase& c = GetParam();
  auto t = MakeStdioTransport(ProcessSpec{"sh", {"-c", c.script}, {{"SERVER", EverythingServer()}}, c.name});
  Inbox inbox;
  inbox.Attach(*t);
  ASSERT_TRUE(t->Start().ok());
  // A signal sent before this point could hit a process that has not begun its script. After "up"
  // the shell may still be on its way to exec node, but the pid stays the same, so the signal
  // reaches the right process either way.
  ASSERT_TRUE(inbox.WaitForCount(1));  // every script says "up" first
  const auto children = Children();
  ASSERT_EQ(children.size(), 1u);
  if (c.end) c.end(children[0]);
  const auto why = inbox.WaitClosed();
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(*why, c.why);
  auto sent = t->Send("{}");
  EXPECT_FALSE(sent.ok());
  t->Close();
  // The server's end was reported once; the failed Send and the Close after it must not report it
  // again.
  EXPECT_EQ(inbox.ClosedCount(), 1);
}

// In "terminated" the shell waits in `read` on its open input, so the signal ends it before `exit
// 3` is reached. In "closes_output" the process lives on as sleep, yet without standard output no
// message can come any more, so that alone counts as closing and the reason names no exit status.
INSTANTIATE_TEST_SUITE_P(
    Ends, StdioEndTest,
    ::testing::Values(EndCase{"killed", "echo up; exec node \"$SERVER\"", [](pid_t pid) { ::kill(pid, SIGKILL); },
                              "the server process was killed by signal 9 (Killed)"},
                      EndCase{"terminated", "echo up; read line; exit 3", [](pid_t pid) { ::kill(pid, SIGTERM); },
                              "the server process was killed by signal 15 (Terminated)"},
                      EndCase{"exit_status", "echo up; exit 3", nullptr, "the server process exited with status 3"},
                      // A grandchild keeps the output open: the end of the leader still counts.
                      EndCase{"child_keeps_output", "sleep 600 & echo up; exit 0", nullptr,
                              "the server process exited with status 0"},
                      EndCase{"closes_output", "echo up; exec >&-; exec sleep 600", nullptr,
                              "the server closed its standard output"}),
    [](const auto& info) { return info.param.name; });

TEST(StdioTransport, SendToAServerThatClosedItsInputFailsWithoutSigpipe) {
  auto t = MakeStdioTransport(Shell("exec 0<&-; echo up; exec sleep 600"));
  Inbox inbox;
  inbox.Attach(*t);
  ASSERT_TRUE(t->Start().ok());
  // The script closes its input before it prints "up", so by now the pipe has no reader. Writing
  // to it raises SIGPIPE, whose default action would end the whole test program; the transport has
  // to turn it into an error result.
  ASSERT_TRUE(inbox.WaitForCount(1));
  auto sent = t->Send(std::string(100000, 'z'));
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error().Message(), HasSubstr("Broken pipe"));
  EXPECT_EQ(sent.error().Code(), std::errc::broken_pipe);
}

TEST(StdioTransport, CloseFromTheClosedHandler) {
  // The proxy drops a server when it goes: Close (and the end of the transport) from inside on_closed.
  std::unique_ptr<BackendTransport> t = MakeStdioTransport(Shell("echo up; exit 0"));
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  t->SetHandlers([](std::string) {},
                 [&](const Error&) {
                   // The transport is closed and destroyed from within its own callback. Close
                   // must therefore not wait for this callback to return, and the handler has to
                   // stay alive after reset(), because its captures are still used below.
                   t->Close();
                   t.reset();
                   // `done` is set last, so the test passes only if both calls above came back.
                   // Notifying under the lock keeps the test from returning and destroying `cv`
                   // while notify_all is still running.
                   std::lock_guard lock(mu);
                   done = true;
                   cv.notify_all();
                 });
  ASSERT_TRUE(t->Start().ok());
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return done; }));
}

// ---------------------------------------------------------------- SSE

// The everything server in its HTTP+SSE mode, itself run through the stdio transport.
class SseServer {
 public:
  // The port is chosen first because both the server's environment and Url() need it. The
  // constructor returns once the port accepts connections, so a test can connect at once. It uses
  // EXPECT because ASSERT macros cannot be used in a constructor.
  SseServer() : port_(FreePort()) {
    server_ = MakeStdioTransport(Everything({"sse"}, {{"PORT", std::to_string(port_)}}));
    // What the server prints on standard output is dropped; its standard error still reaches the
    // log through the stdio transport.
    server_->SetHandlers([](std::string) {}, [](const Error&) {});
    auto started = server_->Start();
    EXPECT_TRUE(started.ok());
    EXPECT_TRUE(Eventually([&] { return Accepts(port_); }, kPatience)) << "the SSE server did not listen on " << port_;
  }
  std::string Url(const std::string& path = "/sse") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void Stop() { server_->Close(); }

 private:
  int port_;
  std::unique_ptr<BackendTransport> server_;
};

TEST(SseTransport, TalksToTheEverythingServer) {
  RequireServers();
  testing::LogCapture log;
  SseServer server;
  auto t = MakeSseTransport(server.Url(), "everything-sse");
  Inbox inbox;
  inbox.Attach(*t);
  auto started = t->Start();
  ASSERT_TRUE(started.ok()) << started.error().Message();
  RpcClient(*t, inbox).CheckEverythingServer();
  // Close ends the stream: the server sees its client go.
  t->Close();
  // The line is written by the server process and gets into our log through the stdio transport
  // that runs it. It arrives some time after Close, hence the wait.
  EXPECT_TRUE(log.WaitFor("Client Disconnected", kPatience)) << log.All();
  EXPECT_EQ(inbox.ClosedCount(), 0);
  EXPECT_FALSE(t->Send("{}").ok());
}

TEST(SseTransport, TheServerGoingAwayCallsOnClosed) {
  RequireServers();
  SseServer server;
  auto t = MakeSseTransport(server.Url(), "everything-sse");
  Inbox inbox;
  inbox.Attach(*t);
  ASSERT_TRUE(t->Start().ok());
  // Ends the server process while the event stream is open, so the transport sees the connection
  // break without having closed it.
  server.Stop();
  const auto why = inbox.WaitClosed();
  ASSERT_TRUE(why.has_value());
  // Just the part of the reason that names the stream is compared; the rest may depend on how the
  // connection broke.
  EXPECT_THAT(*why, HasSubstr("the event stream at " + server.Url()));
  EXPECT_FALSE(t->Send("{}").ok());
  t->Close();
  EXPECT_EQ(inbox.ClosedCount(), 1);
}

// An HTTP server on the loopback that answers with canned bytes: for the
// corners of the event-stream format that a real server does not show.
class CannedHttpServer {
 public:
  struct Request {
    // The request line and the headers, without the blank line that ends them.
    std::string head;
    std::string body;
  };
  // The raw answer to a request; `keep_open` leaves the connection open afterwards (a stream).
  using Answer = std::function<std::string(const Request&, bool& keep_open)>;

  // The address leaves the port at 0, so the kernel picks a free one, and getsockname reads it
  // back for Url(). The acceptor thread is started last because it uses the listener; the socket
  // already listens when the constructor returns, so a client can connect at once.
  explicit CannedHttpServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 16);
    acceptor_ = std::thread([this] { Serve(); });
  }
  // The order matters. Shutting down the listener wakes accept4, and after the join nothing is
  // added to the lists any more. Shutting down the connections then wakes handlers blocked in
  // recv. The descriptors are closed after the handlers have ended, so that a number is not reused
  // while a handler still works with it.
  ~CannedHttpServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock: a handler may still need it to record its request, and holding it
    // here would make both wait forever.
    for (auto& t : handlers_) t.join();
    for (int fd : connections_) ::close(fd);
    ::close(listener_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept4 fails once the destructor has shut the listener down; this is the way out of the
      // loop.
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      connections_.push_back(fd);
      handlers_.emplace_back([this, fd] { Handle(fd); });
    }
  }
  // Serves the requests of one connection until the client or the answer ends it.
  void Handle(int fd) {
    // Bytes received but not yet used: part of a request, or the beginning of the next one on the
    // same connection. One recv need not match one request.
    std::string data;
    char buf[4096];
    for (;;) {
      const auto end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        Request r;
        r.head = data.substr(0, end);
        std::size_t length = 0;
        // The number starts 16 characters on, the length of "Content-Length: ". The match depends
        // on this exact spelling. A request without the header, such as a GET, has an empty body.
        if (const auto cl = r.head.find("Content-Length: "); cl != std::string::npos) {
          length = std::stoul(r.head.substr(cl + 16));
        }
        // The 4 is the blank line "\r\n\r\n". With a head of 100 bytes and a body of 20, 124 bytes
        // must be there; until then the loop goes on to recv for more.
        if (data.size() >= end + 4 + length) {
          r.body = data.substr(end + 4, length);
          data.erase(0, end + 4 + length);
          bool keep_open = false;
          // Called without the lock and on the connection's own thread, so an Answer that keeps
          // state must allow for calls from several connections at once.
          const std::string answer = answer_(r, keep_open);
          {
            // The request is recorded before its answer is sent, so a test whose Send has returned
            // with the answer finds the request in Requests().
            std::lock_guard lock(mu_);
            requests_.push_back(r);
          }
          ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
          if (keep_open) return;  // a stream: open until the client or the destructor ends it
          // Without a length the answer ends with the connection.
          if (answer.find("Content-Length:") == std::string::npos) {
            ::shutdown(fd, SHUT_RDWR);
            return;
          }
          continue;
        }
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // The client closed, an error occurred, or the destructor shut the connection down. The
      // descriptor is left open here because the destructor closes the whole list.
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<int> connections_;
  std::vector<std::thread> handlers_;
};

// The head has no Content-Length, so the body lasts as long as the connection does: that is what
// makes it a stream, or one that ends early when `keep_open` stays false.
std::string StreamHead(const std::string& content_type = "text/event-stream") {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nCache-Control: no-cache\r\n\r\n";
}

TEST(SseTransport, ParsesTheEventStreamAndPostsToTheEndpoint) {
  CannedHttpServer http([](const CannedHttpServer::Request& r, bool& keep_open) -> std::string {
    if (r.head.starts_with("GET /mcp/sse ")) {
      keep_open = true;
      // The stream mixes CRLF, LF and bare CR as line ends. Comment, retry and id lines deliver
      // nothing. Two data lines are joined by a line feed and lose one space after the colon, so
      // the second begins with the remaining space. An event without a type counts as a message,
      // "ping" is ignored, and the event with empty data is dropped. That leaves three messages.
      return StreamHead() +
             ": a comment\r\n"
             "retry: 1000\r\n"
             "event: endpoint\r\n"
             "data: messages?session=a%20b\r\n"
             "\r\n"
             "event: message\n"
             "data: {\"multi\":\n"
             "data:  \"line\"}\n"
             "\n"
             "data:{\"default_type\":true}\r\r"
             "event: ping\ndata: ignored\n\n"
             "event: message\ndata\n\n"
             "id: 7\nevent: message\ndata: {\"last\":1}\n\n";
    }
    if (r.body.find("fail") != std::string::npos) {
      return "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nboom";
    }
    return "HTTP/1.1 202 Accepted\r\nContent-Length: 8\r\n\r\nAccepted";
  });
  auto t = MakeSseTransport(http.Url("/mcp/sse"), "canned");
  Inbox inbox;
  inbox.Attach(*t);
  // Start returns after the endpoint event has been read, so Send knows at once where to post.
  auto started = t->Start();
  ASSERT_TRUE(started.ok()) << started.error().Message();
  ASSERT_TRUE(inbox.WaitForCount(3));
  EXPECT_EQ(inbox.Messages(),
            (std::vector<std::string>{"{\"multi\":\n \"line\"}", "{\"default_type\":true}", "{\"last\":1}"}));

  ASSERT_TRUE(t->Send("{\"jsonrpc\":\"2.0\",\"method\":\"x\"}").ok());
  // Send waits for the answer to its POST: a status of 500 makes it fail, and the body "boom"
  // becomes part of the error.
  auto failed = t->Send("{\"fail\":true}");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "POST " + http.Url("/mcp/messages?session=a%20b") + ": HTTP 500: boom");

  // One GET and two POSTs, in this order because the Sends ran one after the other. The name
  // "messages" replaces the last part of /mcp/sse, and "%20" is passed on as it came, neither
  // decoded nor escaped again.
  const auto requests = http.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[0].head, HasSubstr("Accept: text/event-stream"));
  // The relative endpoint is resolved against the stream's URL.
  EXPECT_TRUE(requests[1].head.starts_with("POST /mcp/messages?session=a%20b HTTP/1.1")) << requests[1].head;
  EXPECT_THAT(requests[1].head, HasSubstr("Content-Type: application/json"));
  EXPECT_EQ(requests[1].body, "{\"jsonrpc\":\"2.0\",\"method\":\"x\"}");
  // The stream stays open; Close ends it.
  t->Close();
  EXPECT_EQ(inbox.ClosedCount(), 0);
}

TEST(SseTransport, StartFailsClearly) {
  struct Case {
    std::string name;
    std::string answer;  // the raw answer to the GET; empty: nothing listens
    std::string error;
  };
  // Each case breaks a different step: connecting, the status, the content type, the wait for the
  // endpoint, and the endpoint itself. In "ends_without_endpoint" the connection closes after an
  // ordinary message. In "endpoint_elsewhere" the stream names another host, and Start refuses it,
  // so that messages are not posted away from the server that was configured.
  const std::vector<Case> cases = {
      {"not_found", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", "answered HTTP 404"},
      {"no_event_stream", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 6\r\n\r\n<html>",
       "is no event stream (Content-Type \"text/html\")"},
      {"ends_without_endpoint", StreamHead() + "event: message\ndata: {}\n\n", "ended before it named an endpoint"},
      {"endpoint_elsewhere", StreamHead() + "event: endpoint\ndata: http://127.0.0.2:9/post\n\n",
       "the endpoint http://127.0.0.2:9/post named by "},
      {"nothing_listens", "", "cannot open the event stream at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url;
    // The server is built in place, and just for the cases that need one. It is declared before
    // the transport, so the transport is destroyed first and does not outlive its server within a
    // round.
    std::optional<CannedHttpServer> http;
    if (c.answer.empty()) {
      // A port that was free a moment ago has no listener, so the connection is refused.
      url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/sse";
    } else {
      http.emplace([&](const CannedHttpServer::Request&, bool&) { return c.answer; });
      url = http->Url("/sse");
    }
    auto t = MakeSseTransport(url, c.name);
    Inbox inbox;
    inbox.Attach(*t);
    auto started = t->Start();
    ASSERT_FALSE(started.ok());
    EXPECT_THAT(started.error().Message(), HasSubstr(c.error));
    // Whatever the cause, the message names the URL, which tells the user which server is meant.
    EXPECT_THAT(started.error().Message(), HasSubstr(url));
    t->Close();
    EXPECT_EQ(inbox.ClosedCount(), 0);
  }
}

// ---------------------------------------------------------------- containers

class PathGuard {
 public:
  // Replaces PATH for the lifetime of the object, so that the runtime lookup sees the test's
  // directories alone. The environment belongs to the whole process, so other threads must not
  // read it meanwhile. The old value is copied first, because setenv may invalidate the pointer
  // getenv gave.
  explicit PathGuard(const std::string& path) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

void FakeExecutable(const fs::path& path, const std::string& script = "#!/bin/sh\nexit 0\n") {
  testing::WriteFileText(path, script);
  fs::permissions(path, fs::perms::owner_all);
}

TEST(ContainerProcess, PicksDockerThenPodman) {
  testing::TempDir root;
  const fs::path both = root.Path() / "both", podman_only = root.Path() / "podman",
                 docker_only = root.Path() / "docker";
  FakeExecutable(both / "docker");
  FakeExecutable(both / "podman");
  FakeExecutable(podman_only / "podman");
  FakeExecutable(docker_only / "docker");
  testing::WriteFileText(root.Path() / "not-executable" / "docker", "");  // not a candidate
  FakeExecutable(root.Path() / "not-executable" / "podman");
  struct Case {
    std::string path;
    fs::path expected;
  };
  // The second case has podman's directory first in PATH and still expects docker, so the whole
  // PATH is searched for docker before podman is considered. In the last case a docker file
  // without execute permission is passed over and podman is taken.
  const std::vector<Case> cases = {
      {both.string(), both / "docker"},
      {podman_only.string() + ":" + docker_only.string(), docker_only / "docker"},
      {podman_only.string(), podman_only / "podman"},
      {(root.Path() / "not-executable").string(), root.Path() / "not-executable" / "podman"},
  };
  ServerEntry entry;
  entry.name = "boxed";
  ContainerSpec container;
  container.image = "node:20";
  for (const auto& c : cases) {
    PathGuard guard(c.path);
    auto spec = ContainerProcess(entry, container);
    ASSERT_TRUE(spec.ok()) << c.path;
    // The command is the full path that was found, so running it later does not depend on PATH.
    EXPECT_EQ(spec->command, c.expected.string());
  }
}

TEST(ContainerProcess, WithoutARuntimeItFailsClearly) {
  testing::TempDir empty;
  // PATH holds one empty directory, so a runtime installed on the machine running the tests is not
  // found.
  PathGuard guard(empty.Path().string());
  ServerEntry entry;
  entry.name = "boxed";
  ContainerSpec container;
  container.image = "node:20";
  auto spec = ContainerProcess(entry, container);
  ASSERT_FALSE(spec.ok());
  EXPECT_EQ(spec.error().Message(),
            "no container runtime found: install docker or podman to run the MCP server \"boxed\" in a container");
}

TEST(ContainerProcess, BuildsTheRunCommand) {
  testing::TempDir bin;
  FakeExecutable(bin.Path() / "docker");
  PathGuard guard(bin.Path().string());
  struct Case {
    std::string name;
    ServerEntry entry;
    ContainerSpec container;
    std::vector<std::string> args;
  };
  ServerEntry with_command;
  with_command.name = "files";
  with_command.command = "npx";
  with_command.args = {"-y", "@modelcontextprotocol/server-filesystem", "/data dir"};
  // SHARED is set in both the entry and the container, and the entry's value is expected. The two
  // maps are merged into one, so the name appears once on the command line.
  with_command.env = {{"TOKEN", "from entry"}, {"SHARED", "entry wins"}};
  ContainerSpec full;
  full.image = "node:20-slim";
  // Each pair is joined by a colon in the order given. An option goes along with the container's
  // path: "/tmp/a" and "/a:ro" become "/tmp/a:/a:ro".
  full.volumes = {{"/home/me/data dir", "/data dir"}, {"/tmp/a", "/a:ro"}};
  full.env = {{"SHARED", "container"}, {"LANG", "C.UTF-8"}};
  full.network = "none";
  full.user = "1000:1000";
  full.workdir = "/work";
  // Used just when the entry has no command of its own. Here npx and its arguments take the place
  // after the image, so neither of these two strings may turn up in the result.
  full.args = {"ignored", "when the entry has a command"};

  ServerEntry no_command;
  no_command.name = "image-only";
  ContainerSpec image_args;
  image_args.image = "mcp/everything:latest";
  image_args.args = {"stdio", "--verbose"};
  ContainerSpec bare;
  bare.image = "img";

  // The options have to come before the image, because the runtime passes whatever follows it to
  // the container. The -e names are in sorted order, LANG, SHARED, TOKEN, and "/data dir" stays
  // one argument despite its space.
  const std::vector<Case> cases = {
      {"everything_set",
       with_command,
       full,
       {"run",
        "-i",
        "--rm",
        "-v",
        "/home/me/data dir:/data dir",
        "-v",
        "/tmp/a:/a:ro",
        "-e",
        "LANG",
        "-e",
        "SHARED",
        "-e",
        "TOKEN",
        "--network",
        "none",
        "--user",
        "1000:1000",
        "-w",
        "/work",
        "node:20-slim",
        "npx",
        "-y",
        "@modelcontextprotocol/server-filesystem",
        "/data dir"}},
      {"image_with_its_args",
       no_command,
       image_args,
       {"run", "-i", "--rm", "mcp/everything:latest", "stdio", "--verbose"}},
      {"bare_image", no_command, bare, {"run", "-i", "--rm", "img"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = ContainerProcess(c.entry, c.container);
    ASSERT_TRUE(spec.ok()) << spec.error().Message();
    EXPECT_EQ(spec->command, (bin.Path() / "docker").string());
    EXPECT_EQ(spec->args, c.args);
    if (c.name == std::string("everything_set")) {
      // Values travel in the runtime's environment, never on its command line.
      EXPECT_EQ(spec->env, (std::map<std::string, std::string>{
                               {"LANG", "C.UTF-8"}, {"SHARED", "entry wins"}, {"TOKEN", "from entry"}}));
    } else {
      EXPECT_TRUE(spec->env.empty());
    }
    // The log uses the entry's name, so lines from a container are labelled like those of a server
    // run directly.
    EXPECT_EQ(spec->log_name, c.entry.name);
  }
  // A runtime is available here, so the failure comes from the missing image alone.
  ContainerSpec no_image;
  auto failed = ContainerProcess(with_command, no_image);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), HasSubstr("no image"));
}

TEST(ContainerProcess, TheArgumentsReachTheRuntimeUntouched) {
  // A stand-in runtime prints each argument it got on a line of its own.
  testing::TempDir bin;
  FakeExecutable(bin.Path() / "podman", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\nprintf 'V=%s\\n' \"$V\"\n");
  // Declared outside the block so that it outlives the PathGuard. The transport then runs under
  // the normal PATH, and the runtime is still found because the spec holds its full path.
  std::optional<Result<ProcessSpec>> spec;
  {
    PathGuard guard(bin.Path().string());
    ServerEntry entry;
    entry.name = "quoted";
    entry.command = "server";
    // Each string would be split, expanded or cut short if a shell read it on the way. They arrive
    // as written because the arguments are handed over as a list.
    entry.args = {"a b", "'quoted'", "$HOME", "semi;colon"};
    ContainerSpec container;
    container.image = "img";
    container.env = {{"V", "x \"y\" $(z)"}};
    spec.emplace(ContainerProcess(entry, container));
  }
  ASSERT_TRUE(spec->ok());
  auto t = MakeStdioTransport(spec->value());
  Inbox inbox;
  inbox.Attach(*t);
  ASSERT_TRUE(t->Start().ok());
  ASSERT_TRUE(inbox.WaitClosed().has_value());
  // The command line has the name V alone after -e; the last line shows that its value arrived
  // through the environment, with the quotes and "$(z)" left as they were.
  EXPECT_EQ(inbox.Messages(), (std::vector<std::string>{"run", "-i", "--rm", "-e", "V", "img", "server", "a b",
                                                        "'quoted'", "$HOME", "semi;colon", "V=x \"y\" $(z)"}));
}

}  // namespace
}  // namespace kelvoran::mcp
