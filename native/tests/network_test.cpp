/*
 * Checks the streaming HTTP client against a small local server, and the Base64 functions against
 * fixed pairs. A test gives Start a request together with a recorder's callbacks, which turn what
 * the client reports into an ordered list of strings. The callbacks write that list under a mutex
 * while the test thread waits on it, so a test first waits for an event and then compares the
 * list. Where the claim is that nothing more arrives, the client is stopped before the final look.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "network/base64.hpp"
#include "network/http_stream.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_port.hpp"

namespace kelvoran::network {
namespace {

using namespace std::chrono_literals;
using kelvoran::testing::HttpExchange;
using kelvoran::testing::HttpTestServer;
using kelvoran::testing::kPatience;
using ::testing::HasSubstr;

// What a request reported, in order: "head <status>", "chunk <bytes>", "end", "error <message>".
class Recorder {
 public:
  // The callbacks keep a bare pointer to this recorder, so none of them may run once it is
  // destroyed.
  HttpStreamHandlers Handlers() {
    HttpStreamHandlers h;
    h.on_head = [this](const HttpStreamHead& head) {
      // The head is saved under the same lock that adds its event, so whoever has seen "head 200"
      // in the list also gets the matching Head().
      Add("head " + std::to_string(head.status), [&] { head_ = head; });
    };
    h.on_chunk = [this](std::string_view bytes) { Add("chunk " + std::string(bytes)); };
    h.on_end = [this] { Add("end"); };
    h.on_error = [this](const std::string& message) { Add("error " + message); };
    return h;
  }
  // Waits until some event starts with `prefix`.
  bool WaitFor(const std::string& prefix) {
    std::unique_lock lock(mu_);
    // The whole list is searched on each wake-up, so an event that arrived before the call counts
    // too. False means kPatience ran out.
    return cv_.wait_for(lock, kPatience, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const auto& e) { return e.starts_with(prefix); });
    });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events with the body's chunks joined into one "body …" entry.
  std::vector<std::string> Joined() {
    // How a body is split into chunks depends on timing, so comparisons of a whole body use this
    // form: "chunk ab", "chunk c", "end" becomes "body abc", "end". A different event between two
    // chunks starts a new body entry, which keeps the order visible.
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (!e.starts_with("chunk ")) {
        out.push_back(e);
      } else if (!out.empty() && out.back().starts_with("body ")) {
        out.back() += e.substr(6);
      } else {
        out.push_back("body " + e.substr(6));
      }
    }
    return out;
  }
  HttpStreamHead Head() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  // `also` runs with mu_ held, so it must not call anything here that locks mu_ again, such as
  // Events() or Head().
  void Add(std::string event, const std::function<void()>& also = {}) {
    std::lock_guard lock(mu_);
    if (also) also();
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  HttpStreamHead head_;
};

TEST(HttpStream, EachChunkArrivesAsItIsSentAndTheEndComesLast) {
  std::promise<void> first_seen;
  // A plain future cannot be copied into the handler's capture; a shared one can.
  auto seen = first_seen.get_future().share();
  HttpTestServer server([seen](HttpExchange& ex) {
    ex.Head(200, {{"Content-Type", "text/event-stream"}, {"X-Trace", "a"}, {"X-Trace", "b"}});
    ex.Chunk("data: 1\n\n");
    // The next piece only once the client has shown the first one.
    if (seen.wait_for(kPatience) != std::future_status::ready) return;
    // These two go out with no wait between them and may be reported as one chunk or several,
    // hence Joined() in the final comparison.
    ex.Chunk("data: 2\n\n");
    ex.Chunk("data: 3\n\n");
    ex.End();
  });
  HttpStreamClient client;
  Recorder got;
  auto stream = client.Start({server.Url("/v1/chat/completions"), "GET", {}, ""}, got.Handlers());
  ASSERT_TRUE(stream.ok()) << stream.error().Message();

  ASSERT_TRUE(got.WaitFor("chunk data: 1"));
  // The server is still blocked on first_seen here, so the exact list shows that the first piece
  // was delivered while the answer was unfinished.
  EXPECT_EQ(got.Events(), (std::vector<std::string>{"head 200", "chunk data: 1\n\n"}));
  first_seen.set_value();
  ASSERT_TRUE(got.WaitFor("end"));
  EXPECT_EQ(got.Joined(), (std::vector<std::string>{"head 200", "body data: 1\n\ndata: 2\n\ndata: 3\n\n", "end"}));
  const auto head = got.Head();
  EXPECT_EQ(head.status_text, "OK");
  // A superset, because the server may add fields of its own. Both X-Trace values must survive as
  // separate entries.
  EXPECT_THAT(head.headers,
              ::testing::IsSupersetOf({std::pair<std::string, std::string>{"Content-Type", "text/event-stream"},
                                       {"X-Trace", "a"},
                                       {"X-Trace", "b"}}));
}

TEST(HttpStream, SendsTheRequestAsGivenAndLogsNeitherItsSecretsNorItsQuery) {
  HttpTestServer server([](HttpExchange& ex) {
    if (ex.Request().target == "/old") {
      ex.Head(307, {{"Location", "/v1/chat?key=q-secret"}});
      ex.End();
      return;
    }
    ex.Head(200);
    // Echoing the body lets the client's own events show that it survived the redirect.
    ex.Chunk(ex.Request().body);
    ex.End();
  });
  kelvoran::testing::LogCapture log;
  HttpStreamClient client;
  Recorder got;
  const std::string body = R"({"model":"m","stream":true})";
  auto stream = client.Start({server.Url("/old"),
                              "POST",
                              {{"Authorization", "Bearer sk-secret"},
                               {"Content-Type", "application/json"},
                               {"X-Empty", ""},
                               {"Content-Length", "999"},
                               {"Host", "elsewhere.example"}},
                              body},
                             got.Handlers());
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  ASSERT_TRUE(got.WaitFor("end"));
  // A 307 keeps the method and the body; the redirect itself is no head.
  EXPECT_EQ(got.Joined(), (std::vector<std::string>{"head 200", "body " + body, "end"}));

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Index 0 is the request for /old; index 1 is the one that followed the redirect.
  const auto& r = requests[1];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat?key=q-secret");
  EXPECT_EQ(r.Header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // The caller's Content-Length of 999 and its foreign Host must not reach the server: the length
  // sent is that of the real body, 27 bytes, and the host is the one connected to.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_TRUE(std::any_of(r.headers.begin(), r.headers.end(),
                          [](const auto& f) { return f.first == "X-Empty" && f.second.empty(); }));

  // Waiting for the closing log line first gives the absence checks below a finished request to
  // look at. q-secret enters only through the redirect's Location, so that address must stay out
  // of the log as well.
  ASSERT_TRUE(log.WaitFor("HTTP stream ended"));
  EXPECT_TRUE(log.Contains("url=\"http://127.0.0.1:" + std::to_string(server.Port()) + "/old\"")) << log.All();
  EXPECT_FALSE(log.Contains("sk-secret")) << log.All();
  EXPECT_FALSE(log.Contains("q-secret")) << log.All();
}

TEST(HttpStream, ACancelEndsTheRequestAndNothingMoreIsReported) {
  // Declared before the server, whose handler refers to it, so it is destroyed after the server.
  std::promise<bool> left;
  HttpTestServer server([&left](HttpExchange& ex) {
    ex.Head(200, {{"Content-Type", "text/event-stream"}});
    ex.Chunk("data: 1\n\n");
    left.set_value(ex.WaitForClientToLeave());
  });
  HttpStreamClient client;
  Recorder got;
  auto stream = client.Start({server.Url("/stream"), "GET", {}, ""}, got.Handlers());
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  ASSERT_TRUE(got.WaitFor("chunk"));
  (*stream)->Cancel();
  // Taken right after Cancel returns, then compared with the list after Stop: an event that slips
  // in between makes the two differ.
  const auto at_cancel = got.Events();
  auto gone = left.get_future();
  ASSERT_EQ(gone.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(gone.get()) << "the connection stayed open after the cancel";
  client.Stop();  // the worker has ended: whatever it had to say, it has said
  EXPECT_EQ(got.Events(), at_cancel);
  EXPECT_EQ(at_cancel, (std::vector<std::string>{"head 200", "chunk data: 1\n\n"}));
}

TEST(HttpStream, FailuresAreReportedOnceBeforeOrAfterTheHead) {
  HttpTestServer server([](HttpExchange& ex) {
    const auto& target = ex.Request().target;
    if (target == "/silent") {
      ex.WaitForClientToLeave();
    } else if (target == "/broken") {
      ex.Head(200);
      ex.Chunk("data: 1\n\n");  // and the connection closes without the last chunk
    } else if (target == "/to-https") {
      ex.Head(302, {{"Location", "https://127.0.0.1:1/"}});
      ex.End();
    }
  });
  // before_error must match exactly, while error need only occur within the last event. For
  // /broken that is just "error ", so any message passes.
  const struct {
    std::string url;
    std::chrono::milliseconds head_timeout;
    std::vector<std::string> before_error;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(kelvoran::testing::FreePort()) + "/",
       kHeadTimeout,
       {},
       "Failed to connect"},
      {server.Url("/silent"), 300ms, {}, "timeout"},
      {server.Url("/broken"), kHeadTimeout, {"head 200", "chunk data: 1\n\n"}, "error "},
      {server.Url("/to-https"), kHeadTimeout, {}, "https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Each case needs its own client: the head timeout is set at construction, and a stopped
    // client starts nothing.
    HttpStreamClient client(c.head_timeout);
    Recorder got;
    auto stream = client.Start({c.url, "GET", {}, ""}, got.Handlers());
    ASSERT_TRUE(stream.ok()) << stream.error().Message();
    ASSERT_TRUE(got.WaitFor("error"));
    client.Stop();
    auto events = got.Events();
    // Read after Stop, so a second error or a stray "end" would show up as an extra entry. For
    // /broken the count is 2 + 1 = 3.
    ASSERT_EQ(events.size(), c.before_error.size() + 1) << ::testing::PrintToString(events);
    EXPECT_THAT(events.back(), HasSubstr(c.error));
    events.pop_back();
    EXPECT_EQ(events, c.before_error);
  }
}

// These requests fail in Start itself, through its result, and no callback is called.
TEST(HttpStream, RequestsThatCannotBeSentAsGivenAreRefused) {
  const struct {
    HttpStreamRequest request;
    std::string error;
  } cases[] = {
      {{"file:///etc/passwd", "GET", {}, ""}, "only http and https addresses are allowed, not file:"},
      {{"ftp://127.0.0.1/x", "GET", {}, ""}, "only http and https addresses are allowed, not ftp:"},
      {{"kelvoran-app://main/index.html", "GET", {}, ""}, "only http and https addresses are allowed"},
      {{"no address at all", "GET", {}, ""}, "not a valid address"},
      {{"http://127.0.0.1/", "GET\r\nX-Injected: 1", {}, ""}, "not a valid method"},
      {{"http://127.0.0.1/", "CONNECT", {}, ""}, "the method CONNECT is not allowed"},
      {{"http://127.0.0.1/", "GET", {}, "body"}, "GET requests have no body"},
      {{"http://127.0.0.1/", "POST", {{"Bad Name", "x"}}, ""}, "not a valid header field name"},
      {{"http://127.0.0.1/", "POST", {{"X-A", "1\r\nX-Injected: 1"}}, ""}, "contains a line break"},
  };
  HttpStreamClient client;
  for (const auto& c : cases) {
    Recorder got;
    auto stream = client.Start(c.request, got.Handlers());
    ASSERT_FALSE(stream.ok()) << c.request.url;
    EXPECT_THAT(stream.error().Message(), HasSubstr(c.error)) << c.request.url;
    EXPECT_TRUE(got.Events().empty());
  }
  client.Stop();
  // The same address with a plain GET breaks none of the rules above, so the refusal comes from
  // the stop.
  EXPECT_FALSE(client.Start({"http://127.0.0.1/", "GET", {}, ""}, {}).ok()) << "a stopped client starts nothing";
}

TEST(Base64, EncodesBytesAndDecodesOnlyWellFormedText) {
  // The last pair gives its length, 4, because the bytes include a zero that would otherwise end
  // the string early.
  const struct {
    std::string bytes;
    std::string text;
  } pairs[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xd0\xbf\x00\xff", 4), "0L8A/w=="},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(Base64Encode(p.bytes), p.text);
    EXPECT_EQ(Base64Decode(p.text), p.bytes) << p.text;
  }
  // In turn: one padding sign too few, none at all, too many, a character outside the alphabet,
  // and more text after the padding. The result is nullopt, unlike the empty text above, which
  // decodes to an empty string.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zg==Zg=="})
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace kelvoran::network
