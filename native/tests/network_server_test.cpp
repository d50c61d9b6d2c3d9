// The network server, spoken to from outside over loopback: the port range,
// HTTP answers on a kept-alive connection, requests that cannot be read,
// streamed answers, and WebSocket connections (order, the outgoing limit,
// the stop).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "network/server.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_port.hpp"
#include "support/ws_client.hpp"

namespace kelvoran::network {
namespace {

using namespace std::chrono_literals;
using kelvoran::testing::Eventually;
using kelvoran::testing::LogCapture;
using kelvoran::testing::WsClient;

// A plain TCP client: writes bytes, reads until the server closes or `until` is seen.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  bool Connected() const { return connected_; }
  void Write(const std::string& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // What arrives until the server closes (or 5 s pass without a byte).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // What arrives until `count` copies of `marker` have (or the server closes).
  std::string ReadUntil(const std::string& marker, int count = 1) {
    std::string out;
    char buf[4096];
    auto seen = [&] {
      int n = 0;
      for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) ++n;
      return n;
    };
    while (seen() < count) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::unique_ptr<Server> Serve(ServerOptions o, HttpHandler handler) {
  auto s = std::make_unique<Server>(std::move(o), std::move(handler));
  auto port = s->Listen();
  EXPECT_TRUE(port.ok()) << port.error().Message();
  s->Run();
  return s;
}

// A listener on 127.0.0.1:`port`; -1 when the port is taken.
int Hold(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(NetworkServer, TakesTheFirstFreePortOfItsRange) {
  // Three ports in a row that nothing else uses.
  int first = 0;
  for (int base = 21700; base < 22700 && first == 0; base += 10) {
    std::vector<int> fds;
    for (int p = base; p < base + 3; ++p) fds.push_back(Hold(p));
    if (std::count(fds.begin(), fds.end(), -1) == 0) first = base;
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  ASSERT_NE(first, 0);

  const struct {
    int free_index;  // the port of the range left free; -1: none
    int expected;    // the port taken; 0: none can be
  } rows[] = {{2, first + 2}, {0, first}, {1, first + 1}, {-1, 0}};
  for (const auto& row : rows) {
    // Hold every port of the range but the free one.
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
      if (i != row.free_index) fds.push_back(Hold(first + i));
    }
    ASSERT_EQ(std::count(fds.begin(), fds.end(), -1), 0);
    ServerOptions o;
    o.first_port = static_cast<unsigned short>(first);
    o.last_port = static_cast<unsigned short>(first + 2);
    Server s(o, [](HttpRequest) { return PlainText(200, "ok"); });
    auto port = s.Listen();
    if (row.expected == 0) {
      ASSERT_FALSE(port.ok());
      EXPECT_EQ(port.error().Message(), "Address already in use");
    } else {
      ASSERT_TRUE(port.ok()) << port.error().Message();
      EXPECT_EQ(*port, row.expected) << "free index " << row.free_index;
    }
    for (int fd : fds) ::close(fd);
  }

  ServerOptions bad;
  bad.host = "not-an-address";
  auto none = Server(bad, [](HttpRequest) { return PlainText(200, ""); }).Listen();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "invalid listen address not-an-address");
}

TEST(NetworkServer, AnswersRequestsInOrderOnAKeptAliveConnection) {
  static const std::string kPage = "<html>embedded</html>";
  auto server = Serve({}, [](HttpRequest r) {
    if (r.target == "/page") {
      HttpResponse res;
      res.content_type = "text/html";
      res.headers = {{"X-One", "1"}, {"X-Two", "2"}};
      res.static_body = kPage;
      res.head_only = r.method == "HEAD";
      return res;
    }
    return PlainText(200, r.method + " " + r.target + " " + std::string(r.Header("x-case")) + " " + r.body);
  });
  RawClient c(server->Port());
  ASSERT_TRUE(c.Connected());
  // Three requests at once, the last one asking to close.
  c.Write("GET /a HTTP/1.1\r\nHost: h\r\nX-Case: Mixed\r\n\r\n"
          "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody"
          "HEAD /page HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string all = c.ReadAll();  // the server closes after the third answer
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\n\r\nGET /a Mixed "
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\n\r\nPOST /b  body"
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-One: 1\r\nX-Two: 2\r\nConnection: close\r\nContent-Length: 21\r\n\r\n";
  EXPECT_EQ(all, expected);

  RawClient get(server->Port());
  get.Write("GET /page HTTP/1.0\r\n\r\n");
  EXPECT_EQ(get.ReadAll(), "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nX-One: 1\r\nX-Two: 2\r\nContent-Length: 21\r\n\r\n" + kPage);
}

// An asynchronous handler answers from another thread, later; the connection
// reads its next request only then, and a reply dropped unanswered is a 503.
TEST(NetworkServer, AnAnswerMayComeLaterFromAnotherThreadAndADroppedOneIs503) {
  std::mutex mu;
  std::vector<HttpReply> held;
  ServerOptions o;
  o.threads = 1;
  Server server(o, AsyncHttpHandler([&](HttpRequest r, HttpReply reply) {
    if (r.target == "/now") return reply(PlainText(200, "now"));
    if (r.target == "/dropped") return;  // the reply goes out of scope unanswered
    std::lock_guard lock(mu);
    held.push_back(std::move(reply));
  }));
  auto port = server.Listen();
  ASSERT_TRUE(port.ok());
  server.Run();
  RawClient later(*port);
  later.Write("GET /later HTTP/1.1\r\nHost: x\r\n\r\nGET /now HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return held.size() == 1;
  }));
  // Another connection is served meanwhile: the held answer holds no thread.
  RawClient other(*port);
  other.Write("GET /now HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(other.ReadAll().find("now"), std::string::npos);
  std::thread([&] {
    std::lock_guard lock(mu);
    held[0](PlainText(200, "later"));
    held[0](PlainText(500, "twice"));  // a second answer is dropped
  }).join();
  const auto both = later.ReadUntil("\r\n\r\n", 2);
  const auto first = both.find("later"), second = both.find("now");
  EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second) << both;
  EXPECT_EQ(both.find("twice"), std::string::npos);
  RawClient dropped(*port);
  dropped.Write("GET /dropped HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(dropped.ReadAll().find("HTTP/1.1 503"), std::string::npos);
  server.Stop();
}

// At its connection limit the server takes no more: the next connection waits
// in the backlog and is served once one has ended.
TEST(NetworkServer, AtItsConnectionLimitTheNextConnectionWaitsForOneToEnd) {
  ServerOptions o;
  o.max_connections = 2;
  auto server = Serve(o, [](HttpRequest) { return PlainText(200, "ok"); });
  auto a = std::make_unique<RawClient>(server->Port());
  auto b = std::make_unique<RawClient>(server->Port());
  ASSERT_TRUE(Eventually([&] { return server->Connections() == 2; }));
  RawClient c(server->Port());  // the kernel takes it; the server does not yet
  c.Write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server->Connections(), 2u);
  a.reset();
  EXPECT_NE(c.ReadAll().find("ok"), std::string::npos);
  b.reset();
  server->Stop();
}

TEST(NetworkServer, ARequestThatCannotBeReadIsAnsweredOrClosedAndLogged) {
  const std::string oversized = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x');
  const std::string malformed = "GARBAGE\r\n\r\n";
  const struct {
    bool answers;
    std::string request;
    std::string reply;     // what the client reads
    std::string log_line;  // logged when the request is not answered
  } rows[] = {
      {true, oversized, "HTTP/1.1 413 Payload Too Large", ""},
      {true, malformed, "HTTP/1.1 400 Bad Request", ""},
      {false, oversized, "", "test: read: body limit exceeded"},
      {false, malformed, "", "test: read: bad method"},
  };
  for (const auto& row : rows) {
    ServerOptions o;
    o.max_body = 10;
    o.failures.read = "test: read: ";
    if (row.answers) {
      o.bad_request = [](RequestError e) -> std::optional<HttpResponse> {
        return PlainText(e == RequestError::kTooLarge ? 413 : 400, "no");
      };
    }
    bool handled = false;
    auto server = Serve(o, [&](HttpRequest) {
      handled = true;
      return PlainText(200, "");
    });
    LogCapture log;
    RawClient c(server->Port());
    c.Write(row.request);
    const std::string reply = c.ReadAll();
    EXPECT_EQ(reply.substr(0, row.reply.size()), row.reply) << reply;
    if (row.answers) {
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    } else {
      EXPECT_EQ(reply, "");
      EXPECT_TRUE(log.WaitFor(row.log_line)) << log.All();
    }
    server->Stop();
    EXPECT_FALSE(handled);
  }
}

TEST(NetworkServer, AStreamedAnswerIsChunkedAndPacedOnTheConnection) {
  auto server = Serve({}, [](HttpRequest) {
    HttpResponse r;
    r.content_type = "text/event-stream";
    r.stream = [](std::shared_ptr<ResponseStream> out) {
      out->Write("a");
      out->Write("");  // an empty piece would end the body: it is left out
      out->After(20ms, [out](bool fired) {
        out->Write(fired ? "fired" : "cut short");
        out->End();
        EXPECT_FALSE(out->Write("after the end"));
      });
    };
    return r;
  });
  RawClient c(server->Port());
  c.Write("GET /s HTTP/1.1\r\nHost: h\r\n\r\nGET /s HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string one = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "1\r\na\r\n5\r\nfired\r\n0\r\n\r\n";
  // The connection is kept: the second request is answered after the first stream's end.
  EXPECT_EQ(c.ReadUntil("0\r\n\r\n", 2), one + one);
}

TEST(NetworkServer, AFileBodyGoesOutInPiecesUnderItsLengthAndAShortOneClosesTheConnection) {
  std::string content(3 * 256 * 1024 + 333, '\0');  // more than one piece, and a part of one
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  auto server = Serve({}, [&](HttpRequest r) {
    HttpResponse res;
    res.content_type = "application/octet-stream";
    auto in = std::make_shared<std::istringstream>(content);
    if (r.target == "/part") {
      in->seekg(1000);
      res.file = FileBody{in, content.size() - 1000 - 5};
    } else {
      res.file = FileBody{in, content.size() + (r.target == "/short" ? 10 : 0)};
    }
    res.head_only = r.method == "HEAD";
    return res;
  });
  const auto head = [](std::size_t length, bool close = false) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" +
           std::string(close ? "Connection: close\r\n" : "") + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  {
    RawClient c(server->Port());
    c.Write("GET /whole HTTP/1.1\r\nHost: h\r\n\r\n"
            "HEAD /whole HTTP/1.1\r\nHost: h\r\n\r\n"
            "GET /part HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::string all = c.ReadAll();
    const std::string expected = head(content.size()) + content + head(content.size()) +
                                 head(content.size() - 1005, true) + content.substr(1000, content.size() - 1005);
    EXPECT_EQ(all.size(), expected.size());
    EXPECT_TRUE(all == expected);
  }
  LogCapture log;
  RawClient c(server->Port());
  c.Write("GET /short HTTP/1.1\r\nHost: h\r\n\r\nGET /whole HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string all = c.ReadAll();  // closed after what the file held: the second request is not answered
  EXPECT_EQ(all.size(), head(content.size() + 10).size() + content.size());
  EXPECT_TRUE(all == head(content.size() + 10) + content);
  EXPECT_TRUE(log.WaitFor("the file body ended 10 bytes early")) << log.All();
}

// Echoes each message back with a sequence number, answering from another thread.
class Echo final : public WebSocketHandler {
 public:
  Echo(std::atomic<int>& opened, std::atomic<int>& closed) : opened_(opened), closed_(closed) {}
  void OnOpen(std::shared_ptr<WebSocketConnection> c) override {
    conn_ = std::move(c);
    ++opened_;
  }
  void OnMessage(std::string message, std::function<void()> read_next) override {
    if (message == "flood") {
      const std::string big(64 * 1024, 'f');
      SendResult r = SendResult::kQueued;
      while ((r = conn_->Send(big)) == SendResult::kQueued) {
      }
      last_ = r;
      return read_next();
    }
    std::thread([this, message, read_next] {
      conn_->Send(std::to_string(++seq_) + ":" + message);
      read_next();
    }).detach();
  }
  void OnClose(const CloseReason& reason) override {
    failed_ = reason.failed;
    ++closed_;
  }
  SendResult last_ = SendResult::kQueued;
  bool failed_ = true;

 private:
  std::atomic<int>& opened_;
  std::atomic<int>& closed_;
  std::shared_ptr<WebSocketConnection> conn_;
  int seq_ = 0;
};

TEST(NetworkServer, WebSocketMessagesAreHandledInOrderAndEveryCloseIsHeard) {
  std::atomic<int> opened{0}, closed{0};
  std::mutex mu;
  std::vector<std::shared_ptr<Echo>> handlers;
  ServerOptions o;
  o.websocket.max_outgoing_bytes = 256 * 1024;
  auto server = Serve(o, [&](HttpRequest r) {
    if (!r.websocket_upgrade) return PlainText(400, "not a handshake\n");
    auto h = std::make_shared<Echo>(opened, closed);
    std::lock_guard lock(mu);
    handlers.push_back(h);
    HttpResponse accept;
    accept.websocket = h;
    return accept;
  });

  WsClient c(server->Port(), "/ws");
  ASSERT_TRUE(c.Connected());
  for (const char* m : {"one", "two", "three"}) c.SendText(m);
  // The next message is read only once the previous one was answered: the order holds.
  EXPECT_EQ(c.ReadRaw(), "1:one");
  EXPECT_EQ(c.ReadRaw(), "2:two");
  EXPECT_EQ(c.ReadRaw(), "3:three");

  // A client that does not read is closed once its queue is over the limit; the line is written once.
  LogCapture log;
  auto stalled = WsClient::Stalled(server->Port());
  ASSERT_TRUE(stalled->Connected());
  stalled->SendText("flood");
  EXPECT_TRUE(Eventually([&] { return closed.load() == 1; }));
  EXPECT_EQ(log.Count("WebSocket connection closed: the client stopped reading (outgoing queue over 262144 bytes)"), 1);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(handlers.size(), 2u);
    EXPECT_EQ(handlers[1]->last_, SendResult::kTooMuchWaiting);
    EXPECT_FALSE(handlers[1]->failed_);
  }

  // Stop returns once every open connection's handler has heard its end.
  std::vector<std::unique_ptr<WsClient>> more;
  for (int i = 0; i < 5; ++i) more.push_back(std::make_unique<WsClient>(server->Port(), "/ws"));
  for (auto& m : more) ASSERT_TRUE(m->Connected());
  EXPECT_TRUE(Eventually([&] { return opened.load() == 7; }));
  server->Stop();
  EXPECT_EQ(closed.load(), 7);
  for (auto& m : more) EXPECT_TRUE(m->ClosedByPeer(5s));
}

}  // namespace
}  // namespace kelvoran::network
