/*
 * Tests the MCP code inside one process, from small parts to whole sessions: framing, line
 * splitting, the subscriber list, the proxy, the server that runs it and the session manager.
 * Proxy tests hand a line to HandleLine and get the answer back as the return value, mostly with
 * scripted fakes in place of tool servers. Server and session tests send raw lines and receive the
 * answers through a callback, so they wait for a collector or a condition variable before
 * checking. Calls that may block until the other side reads run in std::async.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "mcp/codec.hpp"
#include "mcp/line_splitter.hpp"
#include "mcp/mcp_aggregator_server.hpp"
#include "mcp/mcp_proxy.hpp"
#include "mcp/mcp_session_manager.hpp"
#include "mcp/subscribers.hpp"
#include "support/collector.hpp"
#include "support/fake_mcp_transport.hpp"
#include "support/log_capture.hpp"

namespace kelvoran::mcp {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using kelvoran::testing::FakeMcpTransport;
using kelvoran::testing::FakeServerScript;

TEST(Codec, FramesMessagesAsLines) {
  // Both codecs share this one pipe: the writer has just an output and the reader just an input.
  Pipe pipe;
  Codec writer(nullptr, &pipe);
  Codec reader(&pipe, nullptr);
  // A line end already present in a message is replaced by the codec's own, so "{\"a\":1}\n"
  // arrives as one line and is not followed by an empty one. The last case shows that 10 MB still
  // travel as a single line.
  const struct {
    std::string message, line;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
      {"{\"a\":1}\n", "{\"a\":1}"},
      {"{\"b\":2}\r\n", "{\"b\":2}"},
      {std::string(10 * 1024 * 1024, 'x'), std::string(10 * 1024 * 1024, 'x')},
  };
  for (const auto& c : cases) {
    // The read starts on another thread first, because a write to the pipe may wait until somebody
    // reads.
    auto got = std::async(std::launch::async, [&] { return reader.ReadRaw(); });
    ASSERT_TRUE(writer.WriteRaw(c.message).ok());
    auto line = got.get();
    ASSERT_TRUE(line.ok());
    // Compared inside EXPECT_TRUE so that a mismatch prints the first 40 characters and not two
    // strings of 10 MB.
    EXPECT_TRUE(*line == c.line) << c.message.substr(0, 40);
  }
  EXPECT_TRUE(writer.WriteRaw("").ok());  // nothing written, no waiting
  pipe.CloseWrite();
  // A closed and drained pipe is reported as an error named EOF, whereas a codec without any
  // stream reports a closed pipe.
  EXPECT_EQ(reader.ReadRaw().error().Message(), "EOF");
  EXPECT_EQ(Codec(nullptr, nullptr).WriteRaw("x").error().Message(), "io: read/write on closed pipe");
}

// A line as the splitter gave it, comparable and printable.
struct SplitLine {
  std::string text;
  // False by default, so {"a"} in the table below stands for a whole line and {"abcd", true} for a
  // cut one.
  bool cut = false;
  bool operator==(const SplitLine&) const = default;
};
// googletest finds this function through the argument's type, so it has to stay in the same
// namespace as SplitLine.
void PrintTo(const SplitLine& l, std::ostream* os) {
  *os << ::testing::PrintToString(l.text) << (l.cut ? " (cut)" : "");
}

TEST(LineSplitter, SplitsPiecesIntoLines) {
  using Ends = LineSplitter::Ends;
  using Expected = SplitLine;
  // A max_line of 0 sets no limit. With 4, "abcdef\nxy\n" gives "abcd" marked as cut, drops "ef"
  // up to the line feed, and goes on with "xy". The carriage return counts too: "abcd\r\n" has
  // five bytes before the line feed and is cut. With kAny, "\r\n" is one end but "\r\r" is two,
  // hence the empty line after "d".
  const struct {
    std::string name;
    Ends ends;
    std::size_t max_line;
    std::vector<std::string> pieces;
    std::vector<Expected> lines;
    std::optional<std::string> rest;
  } cases[] = {
      {"lf", Ends::kLineFeed, 0, {"a\nb\n"}, {{"a"}, {"b"}}, std::nullopt},
      {"crlf", Ends::kLineFeed, 0, {"a\r\nb\r\n"}, {{"a"}, {"b"}}, std::nullopt},
      {"one cr removed, a lone cr kept", Ends::kLineFeed, 0, {"a\r\r\nb\rc\n"}, {{"a\r"}, {"b\rc"}}, std::nullopt},
      {"empty lines", Ends::kLineFeed, 0, {"\n\r\n"}, {{""}, {""}}, std::nullopt},
      {"split across reads", Ends::kLineFeed, 0, {"ab", "c\nd", "", "e\n"}, {{"abc"}, {"de"}}, std::nullopt},
      {"crlf split across reads", Ends::kLineFeed, 0, {"a\r", "\nb\r", "\n"}, {{"a"}, {"b"}}, std::nullopt},
      {"last line without its end", Ends::kLineFeed, 0, {"a\nla", "st\r"}, {{"a"}}, "last"},
      {"at the limit: whole", Ends::kLineFeed, 4, {"abcd\n"}, {{"abcd"}}, std::nullopt},
      {"past the limit: cut once", Ends::kLineFeed, 4, {"abcdef\nxy\n"}, {{"abcd", true}, {"xy"}}, std::nullopt},
      {"cut across reads", Ends::kLineFeed, 4, {"abc", "def", "gh\nok\n"}, {{"abcd", true}, {"ok"}}, std::nullopt},
      {"the cr counts to the limit", Ends::kLineFeed, 4, {"abcd\r\n"}, {{"abcd", true}}, std::nullopt},
      {"no rest of a cut line", Ends::kLineFeed, 2, {"abcdef"}, {{"ab", true}}, std::nullopt},
      {"any end", Ends::kAny, 0, {"a\rb\nc\r\nd\r\re\n"}, {{"a"}, {"b"}, {"c"}, {"d"}, {""}, {"e"}}, std::nullopt},
      {"any end, crlf split across reads", Ends::kAny, 0, {"a\r", "\nb\r", "c\n"}, {{"a"}, {"b"}, {"c"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter splitter(c.ends, c.max_line);
    std::vector<Expected> lines;
    for (const auto& piece : c.pieces) {
      // Next is drained after each piece. A "\r" at the end of one piece and a "\n" at the start
      // of the next are still a single line end, so the splitter has to remember the first across
      // the calls.
      splitter.Feed(piece);
      while (auto line = splitter.Next()) lines.push_back({line->text, line->cut});
    }
    EXPECT_EQ(lines, c.lines);
    // Rest gives the open line without a trailing "\r", so "la" and "st\r" become "last". It gives
    // nothing when the input ended with a line end, or when the open line was already handed out
    // as cut.
    const auto rest = splitter.Rest();
    EXPECT_EQ(rest ? std::optional<std::string>(rest->text) : std::nullopt, c.rest);
  }
}

TEST(LineSplitter, LongLinesAreScannedOnce) {
  // A 10 MB line in 4 KB pieces: each piece is looked at once, or this would take minutes.
  LineSplitter splitter;
  const std::string piece(4096, 'x');
  // 2560 pieces of 4096 bytes make 10,485,760 bytes. Scanning from the start after each piece
  // would look at about 13.4 billion bytes instead.
  for (int i = 0; i < 2560; ++i) {
    splitter.Feed(piece);
    ASSERT_FALSE(splitter.Next().has_value());
  }
  splitter.Feed("\n");
  const auto line = splitter.Next();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text.size(), 2560u * 4096u);
}

TEST(Subscribers, IdsStartAtZeroAndRemoveOnlyTheirOwn) {
  Subscribers<int> s;
  EXPECT_EQ(s.add(10), 0);
  EXPECT_EQ(s.add(20), 1);
  // remove takes the id that add returned, not a value: id 0 belongs to 10, so 20 stays.
  s.remove(0);
  EXPECT_EQ(s.list(), std::vector<int>{20});
}

// A proxy whose backends are in-test servers named by their entries.
struct ProxyRig {
  std::map<std::string, FakeServerScript> scripts;
  // Raw pointers to transports that the proxy owns, kept so that a test can reach into a running
  // fake. They must not be used once the proxy has let go of them.
  std::map<std::string, FakeMcpTransport*> transports;
  std::stop_source stop;
  // Declared last and therefore destroyed first, while the maps that the factory uses are still
  // there.
  std::shared_ptr<McpProxy> proxy = *McpProxy::Create(kProxyName, "dev");

  ProxyRig() {
    // The factory captures this, so a rig has to stay where it was built and must not be copied or
    // moved.
    proxy->SetTransportFactory([this](const ServerEntry& e) -> Result<std::unique_ptr<BackendTransport>> {
      // A name without a script plays a server that cannot start. count is used because operator[]
      // would add an empty script and make the start succeed.
      if (!scripts.count(e.name)) return Error("cannot start \"" + e.command + "\": No such file or directory");
      auto t = std::make_unique<FakeMcpTransport>(scripts[e.name]);
      // The pointer has to be saved before the next line moves the ownership away.
      transports[e.name] = t.get();
      return std::unique_ptr<BackendTransport>(std::move(t));
    });
  }
  // Name and type are overwritten in the entry; the other members, such as filters, are passed on
  // as given.
  Status Add(const std::string& name, ServerEntry e = {}) {
    e.name = name;
    e.type = "stdio";
    return proxy->AddBackend(stop.get_token(), name, e);
  }
  json Ask(const std::string& method, json params = json::object(), json id = 1) {
    json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    auto line = proxy->HandleLine(req.dump());
    // A null value stands for "no answer". The id can be 1 each time because HandleLine returns
    // the answer to its own line.
    return line ? json::parse(*line) : json();
  }
  std::vector<std::string> Names(const std::string& method, const std::string& member, const std::string& key = "name") {
    std::vector<std::string> names;
    // Held in a variable because a loop straight over a part of the returned value would refer
    // into a temporary that is already gone.
    const json answer = Ask(method);
    for (const auto& i : answer["result"][member]) names.push_back(i[key]);
    return names;
  }
};

TEST(McpProxy, HandshakeWithoutServers) {
  ProxyRig rig;
  const json init = rig.Ask("initialize", {{"protocolVersion", "2024-11-05"}, {"capabilities", json::object()},
                                           {"clientInfo", {{"name", "page"}, {"version", "1"}}}});
  // A version the proxy supports is echoed back; an unknown one, such as 1999-01-01 below, is
  // answered with the first of the supported versions.
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["serverInfo"], json({{"name", kProxyName}, {"version", "dev"}}));
  EXPECT_EQ(init["result"]["capabilities"], json::object());
  EXPECT_EQ(rig.Ask("initialize", {{"protocolVersion", "1999-01-01"}})["result"]["protocolVersion"],
            SupportedProtocolVersions().front());
  EXPECT_EQ(rig.Ask("ping")["result"], json::object());
  EXPECT_EQ(rig.Ask("tools/list")["result"]["tools"], json::array());
  // A notification has no id, so there is nothing to answer.
  EXPECT_FALSE(rig.proxy->HandleLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").has_value());
}

TEST(McpProxy, MergesServersPagesAndRoutesCalls) {
  ProxyRig rig;
  rig.scripts["alpha"] = {{"echo", "add", "sum"}, {"greet"}, {"file:///a"}, 2};
  rig.scripts["beta"] = {{"echo", "weather"}, {}, {"file:///b"}, 1};
  ASSERT_TRUE(rig.Add("alpha").ok());
  ASSERT_TRUE(rig.Add("beta").ok());
  // Servers are merged in the order they were added. Both offer "echo": the first keeps the plain
  // name and the second gets its server name in front. "weather" has no rival and stays as it is.
  EXPECT_EQ(rig.Names("tools/list", "tools"), (std::vector<std::string>{"echo", "add", "sum", "beta_echo", "weather"}));
  EXPECT_EQ(rig.Names("prompts/list", "prompts"), std::vector<std::string>{"greet"});
  EXPECT_EQ(rig.Names("resources/list", "resources", "uri"), (std::vector<std::string>{"file:///a", "file:///b"}));
  const json caps = rig.Ask("initialize")["result"]["capabilities"];
  EXPECT_TRUE(caps.contains("tools") && caps.contains("prompts") && caps.contains("resources"));

  auto text = [](const json& r) { return r["result"]["content"][0]["text"].get<std::string>(); };
  EXPECT_EQ(text(rig.Ask("tools/call", {{"name", "echo"}, {"arguments", {{"message", "hi"}}}})), "echo:hi");
  // The answer begins with "echo:", not "beta_echo:", which shows that the prefix is taken off
  // before the call reaches the server.
  EXPECT_EQ(text(rig.Ask("tools/call", {{"name", "beta_echo"}, {"arguments", {{"message", "b"}}}})), "echo:b");
  EXPECT_EQ(text(rig.Ask("tools/call", {{"name", "weather"}})), "weather:");
  EXPECT_EQ(rig.Ask("resources/read", {{"uri", "file:///b"}})["result"]["contents"][0]["uri"], "file:///b");
  EXPECT_EQ(rig.Ask("prompts/get", {{"name", "greet"}})["result"]["description"], "greet");
}

TEST(McpProxy, ErrorsHaveStandardCodesAndNeverStopTheProxy) {
  ProxyRig rig;
  rig.scripts["alpha"] = {};
  ASSERT_TRUE(rig.Add("alpha").ok());
  // The codes are those of JSON-RPC: -32700 for text that does not parse, -32600 for something
  // that is not a valid request, -32601 for an unknown method and -32602 for bad parameters. An
  // unknown tool or resource counts as a bad parameter, because the method itself exists.
  const struct {
    std::string line;
    int code;
  } cases[] = {
      {"not json", -32700},
      {"[1,2,3]", -32600},
      {R"({"jsonrpc":"2.0","id":1})", -32600},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", -32600},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/teleport"})", -32601},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})", -32602},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":5}})", -32602},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/read","params":{"uri":"file:///none"}})", -32602},
  };
  for (const auto& c : cases) {
    const auto answer = rig.proxy->HandleLine(c.line);
    ASSERT_TRUE(answer.has_value()) << c.line;
    EXPECT_EQ(json::parse(*answer)["error"]["code"], c.code) << c.line;
  }
  // Run after the failures and on the same proxy, to show that they left it working.
  EXPECT_EQ(rig.Ask("tools/call", {{"name", "echo"}, {"arguments", {{"message", "still"}}}})["result"]["content"][0]["text"],
            "echo:still");
}

TEST(McpProxy, AParseErrorSaysWhatTheParserSaid) {
  ProxyRig rig;
  for (const std::string line : {"not json", "{\"a\":1} x", "{\"a\":", "\"\xff\"", "[1,]"}) {
    std::string said;
    try {
      // The expected text comes from the same parser, so the test does not depend on the wording
      // of its messages.
      [[maybe_unused]] const json parsed = json::parse(line);
    } catch (const json::exception& e) {
      said = e.what();
    }
    ASSERT_FALSE(said.empty()) << line;
    const auto answer = rig.proxy->HandleLine(line);
    ASSERT_TRUE(answer.has_value()) << line;
    const json expected = {
        {"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error: " + said}}}};
    // The parser's message may quote the bad byte \xff, and a strict dump would throw on it;
    // replace puts the Unicode replacement character there. The texts are compared as they stand,
    // so the member order counts as well.
    EXPECT_EQ(*answer, expected.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

TEST(McpProxy, FiltersAndFailingServers) {
  ProxyRig rig;
  rig.scripts["a"] = {{"echo", "add", "secret"}, {}, {}, 10};
  rig.scripts["b"] = {{"one", "two"}, {}, {}, 10};
  rig.scripts["c"] = {{"x"}, {}, {}, 10};
  ServerEntry a;
  // A disable filter drops the named tools and an enable filter keeps nothing but the named ones;
  // true instead of names covers the whole server. So "a" leaves echo and add, "b" leaves two, and
  // "c" leaves nothing.
  a.disable = CapabilityFilter{false, {{"tools", {"secret"}}}};
  ServerEntry b;
  b.enable = CapabilityFilter{false, {{"tools", {"two"}}}};
  ServerEntry c;
  c.disable = CapabilityFilter{true, {}};
  ASSERT_TRUE(rig.Add("a", a).ok());
  ASSERT_TRUE(rig.Add("b", b).ok());
  ASSERT_TRUE(rig.Add("c", c).ok());
  EXPECT_EQ(rig.Names("tools/list", "tools"), (std::vector<std::string>{"echo", "add", "two"}));

  // A server that cannot start fails its own addition only.
  EXPECT_EQ(rig.Add("missing").error().Message(), "cannot start \"\": No such file or directory");
  EXPECT_EQ(rig.Names("tools/list", "tools").size(), 3u);

  // The stock way of reaching servers refuses "container": true before starting anything.
  auto plain = *McpProxy::Create(kProxyName, "dev");
  ServerEntry boxed;
  boxed.name = "boxed";
  boxed.type = "stdio";
  boxed.command = "node";
  boxed.container_refused = true;
  std::stop_source stop;
  EXPECT_EQ(plain->AddBackend(stop.get_token(), "boxed", boxed).error().Message(),
            "\"container\": true is not a container; give an image or a container object");
}

TEST(McpProxy, AServerThatDiesFailsItsCallsOnly) {
  ProxyRig rig;
  rig.scripts["a"] = {{"echo"}, {}, {}, 10};
  rig.scripts["b"] = {{"weather"}, {}, {}, 10};
  ASSERT_TRUE(rig.Add("a").ok());
  ASSERT_TRUE(rig.Add("b").ok());
  // The fake dies after it was added, so its tools are still known to the proxy and the call below
  // is routed to a dead server. It gets -32603, JSON-RPC's internal error, with a message that
  // names the server.
  rig.transports["a"]->Die();
  const json dead = rig.Ask("tools/call", {{"name", "echo"}});
  EXPECT_EQ(dead["error"]["code"], -32603);
  EXPECT_NE(dead["error"]["message"].get<std::string>().find("\"a\""), std::string::npos);
  EXPECT_EQ(rig.Ask("tools/call", {{"name", "weather"}})["result"]["content"][0]["text"], "weather:");
}

using CollectingSession = kelvoran::testing::Collector<std::pair<std::string, std::string>>;

TEST(McpAggregatorServer, LifecycleAndRawRelay) {
  McpAggregatorServer server({});
  EXPECT_EQ(server.SendRaw("{}").error().Message(), "mcp server not running");
  auto received = std::make_shared<CollectingSession>();
  // The collector is captured as a shared pointer, so it lives as long as the callback does.
  auto unsubscribe = server.SubscribeRaw([received](const std::string& m) { received->Add({"", m}); });
  ASSERT_TRUE(server.Start({}).ok());
  ASSERT_TRUE(server.Start({}).ok());  // already running: nothing new
  EXPECT_TRUE(server.IsRunning());
  ASSERT_TRUE(server.SendRaw(R"({"jsonrpc":"2.0","id":7,"method":"ping"})").ok());
  // The answer does not come from SendRaw itself but through the subscriber, so the test has to
  // wait for it.
  const auto got = received->WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  // Compared as parsed values, so the order of the members does not matter.
  EXPECT_EQ(json::parse(got[0].second), json::parse(R"({"jsonrpc":"2.0","id":7,"result":{}})"));
  EXPECT_EQ(got[0].second.back(), '}');  // no line end
  unsubscribe();
  ASSERT_TRUE(server.Stop({}).ok());
  // Stopping twice is allowed, just as starting twice is.
  ASSERT_TRUE(server.Stop({}).ok());
  EXPECT_FALSE(server.IsRunning());
  EXPECT_EQ(server.SendRaw("{}").error().Message(), "mcp server not running");
}

TEST(McpAggregatorServer, ASlowSubscriberHoldsUpNoReadingAndGetsFramesInOrder) {
  McpAggregatorServer server({});
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<int> ids;
  auto unsubscribe = server.SubscribeRaw([&](const std::string& m) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });  // stuck until the test lets go
    ids.push_back(json::parse(m)["id"].get<int>());
    cv.notify_all();
  });
  ASSERT_TRUE(server.Start({}).ok());
  // Every send returns once the proxy has read it, and the proxy answers each before it
  // reads the next: with the subscriber stuck on the first answer, the rest still go through.
  constexpr int kCount = 50;
  // Sent from another thread so that the test can give up after ten seconds and still release the
  // subscriber.
  auto sends = std::async(std::launch::async, [&] {
    for (int i = 0; i < kCount; ++i) {
      if (!server.SendRaw(json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "ping"}}.dump()).ok()) return false;
    }
    return true;
  });
  const bool went_through = sends.wait_for(10s) == std::future_status::ready;
  {
    std::unique_lock lock(mu);
    // Released whether or not the sends got through, and before any check: otherwise sends.get()
    // below could wait forever in a failing run.
    released = true;
    cv.notify_all();
  }
  EXPECT_TRUE(went_through) << "a stuck subscriber held up the reading";
  EXPECT_TRUE(sends.get());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ids.size() == kCount; }));
  }
  std::vector<int> expected(kCount);
  for (int i = 0; i < kCount; ++i) expected[i] = i;
  // Comparing the vectors checks the order too: the ids must arrive as 0 to 49, although the first
  // frame was held back while the rest piled up.
  EXPECT_EQ(ids, expected);
  unsubscribe();
  ASSERT_TRUE(server.Stop({}).ok());
}

TEST(McpAggregatorServer, ACallThatWaitsForItsServerHoldsUpNothingElse) {
  FakeServerScript script;
  // The fake starts normally but leaves tool calls unanswered, so the first request below stays
  // open.
  script.answer_calls = false;
  ServerEntry entry;
  entry.name = "silent";
  entry.type = "stdio";
  // The second argument replaces the way servers are reached, so no process is started for the
  // entry.
  McpAggregatorServer server({entry}, [&](const ServerEntry&) -> Result<std::unique_ptr<BackendTransport>> {
    return std::unique_ptr<BackendTransport>(std::make_unique<FakeMcpTransport>(script));
  });
  auto received = std::make_shared<CollectingSession>();
  auto unsubscribe = server.SubscribeRaw([received](const std::string& m) { received->Add({"", m}); });
  ASSERT_TRUE(server.Start({}).ok());
  auto sends = std::async(std::launch::async, [&] {
    return server.SendRaw(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})").ok() &&
           server.SendRaw(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})").ok();
  });
  // The first answer to arrive must be the one to the second request. got is taken before the
  // stop, so whatever the stop does with the open call cannot appear in it.
  const auto got = received->WaitFor(1);
  // Stopping ends the server, and with it the call that waited for it.
  ASSERT_TRUE(server.Stop({}).ok());
  EXPECT_TRUE(sends.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::parse(got[0].second)["id"], 2);
  unsubscribe();
}

TEST(MCPSessionManager, ServersFromOptions) {
  kelvoran::testing::LogCapture log;
  json options = json::parse(R"({"mcpServers":{
      "files":{"command":"npx","args":["-y","server"]},
      "renamed":{"name":"other","command":"x"},
      "remote":{"url":"http://127.0.0.1:1/sse"},
      "boxed":{"command":"x","container":"node:20"},
      "skipped":null,
      "bad":5}})");
  auto servers = MCPSessionManager::ServersFromOptions(&options);
  ASSERT_TRUE(servers.ok()) << servers.error().Message();
  std::map<std::string, ServerEntry> by_name;
  for (auto& s : *servers) by_name[s.name] = s;
  // Six entries go in and four come out: the null and the number 5 are left out. "renamed" is
  // found under "other", since a name inside the entry wins over its key.
  EXPECT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name["files"].args, (std::vector<std::string>{"-y", "server"}));
  EXPECT_TRUE(by_name.count("other"));
  EXPECT_EQ(by_name["remote"].type, "stdio");  // a url alone does not make it sse
  // A plain string as the container is taken as the image name.
  EXPECT_EQ(by_name["boxed"].container->image, "node:20");
  EXPECT_EQ(options["mcpServers"]["files"]["container"], false);  // written back into the caller's map
  EXPECT_EQ(options["mcpServers"]["boxed"]["container"], "node:20");
  EXPECT_TRUE(log.Contains("level=warning msg=\"mcp: invalid server \\\"bad\\\": expected object (map), got float64\""));

  const struct {
    std::string options;
    std::string error;
  } failures[] = {
      {R"({"mcpServers":[1]})", "invalid mcpServers: expected object (map), got []interface {}"},
      {R"({"mcpServers":"x"})", "invalid mcpServers: expected object (map), got string"},
      {R"({"mcpServers":{"s":{"args":"notalist"}}})", "unmarshal mcp server \"s\": "},
  };
  // An entry that is no object is skipped with a warning, as above, but an object with a member of
  // the wrong type fails the whole call. The table holds the start of each message, and
  // rfind(text, 0) == 0 tests for just that.
  for (const auto& f : failures) {
    json o = json::parse(f.options);
    auto r = MCPSessionManager::ServersFromOptions(&o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().rfind(f.error, 0), 0u) << r.error().Message();
  }
  json empty;
  // No options at all and a null value both mean no servers, not an error.
  EXPECT_TRUE(MCPSessionManager::ServersFromOptions(nullptr)->empty());
  EXPECT_TRUE(MCPSessionManager::ServersFromOptions(&empty)->empty());
}

TEST(MCPSessionManager, SessionsRelayAndStop) {
  MCPSessionManager m;
  auto received = std::make_shared<CollectingSession>();
  json bad = json::parse(R"({"mcpServers":[]})");
  EXPECT_EQ(m.StartSession(&bad, nullptr).error().Message(),
            "parse mcp options: invalid mcpServers: expected object (map), got []interface {}");

  // Without options the session has no tool servers, yet the proxy itself still answers.
  auto s = m.StartSession(nullptr, [received](auto& id, auto& msg) { received->Add({id, msg}); });
  ASSERT_TRUE(s.ok());
  // The id has the text form of a UUID: 8 digits, a dash, 4 digits and a dash put the version
  // digit at index 14, and 4 marks a random one.
  EXPECT_EQ(s->id.size(), 36u);
  EXPECT_EQ(s->id[14], '4');
  ASSERT_TRUE(m.Send(s->id, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})").ok());
  const auto got = received->WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, s->id);
  EXPECT_EQ(json::parse(got[0].second)["result"]["serverInfo"]["name"], kProxyName);
  // Checked as text because the order matters here: sessionId comes first and the result follows
  // directly, without the jsonrpc and id members of the message.
  EXPECT_EQ(MCPMessageData(s->id, got[0].second).dump().rfind("{\"sessionId\":\"" + s->id + "\",\"result\":{", 0), 0u);

  EXPECT_EQ(m.Send("no-such", "{}").error().Message(), "mcp session not found");
  ASSERT_TRUE(s->stop().ok());
  // Stopping through the session also removes it from the manager, so its id is unknown from then
  // on.
  EXPECT_EQ(m.StopSession(s->id, "stopped").error().Message(), "mcp session not found");
  EXPECT_EQ(m.Send(s->id, "{}").error().Message(), "mcp session not found");
  m.StopAll("server stop");  // nothing left: nothing happens
}

TEST(MCPSessionManager, ConcurrentSendsAreAllAnswered) {
  MCPSessionManager m;
  auto received = std::make_shared<CollectingSession>();
  auto s = m.StartSession(nullptr, [received](auto& id, auto& msg) { received->Add({id, msg}); });
  ASSERT_TRUE(s.ok());
  constexpr int kThreads = 8, kEach = 50;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Ids are unique because i stays below 1000: thread 7 ends at 7049. The 3000 characters
          // of padding make the lines long, so two writes that ran into each other would leave
          // text that does not parse.
          const json req = {{"jsonrpc", "2.0"}, {"id", t * 1000 + i}, {"method", "ping"}, {"params", {{"pad", std::string(3000, 'p')}}}};
          EXPECT_TRUE(m.Send(s->id, req.dump()).ok());
        }
      });
    }
  }
  const auto got = received->WaitFor(kThreads * kEach);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<int> ids;
  for (const auto& [id, msg] : got) ids.insert(json::parse(msg)["id"].get<int>());  // every line whole and parseable
  // 8 times 50 requests need 400 different ids, so an answer given twice cannot hide a missing
  // one.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  ASSERT_TRUE(s->stop().ok());
}

}  // namespace
}  // namespace kelvoran::mcp
