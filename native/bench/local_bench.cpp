// The local WebSocket service from loopback clients: "get_info" round trips
// with 1 and 50 persistent connections, callback fan-out from 20 sessions to
// one client, the memory an idle connection costs the service, and how long
// Stop takes with 50 connections open and sessions running.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "local/action_dispatcher.hpp"
#include "local/websocket_server.hpp"
#include "support/quiet_provider.hpp"
#include "support/scripted_recognizer.hpp"
#include "support/ws_client.hpp"

extern char** environ;

namespace {

using namespace kelvoran;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

std::shared_ptr<local::WebsocketServer> Server(std::size_t results_per_session = 0) {
  local::WebsocketServerOptions o;
  // The sessions of the fan-out produce as fast as they can, far faster than real
  // recognizers: the queue takes the whole burst instead of closing the connection.
  o.max_outgoing_bytes = std::size_t{1} << 30;
  o.provider = std::make_shared<testing::QuietProvider>();
  o.recognizers = [results_per_session](const std::string&, std::shared_ptr<audio::CaptureStream> s,
                                        const json&) -> Result<std::unique_ptr<audio::Recognizer>> {
    std::vector<audio::RecognitionResult> script(results_per_session, audio::RecognitionResult::MakePartial("слово за словом"));
    return std::unique_ptr<audio::Recognizer>(std::make_unique<testing::ScriptedRecognizer>(std::move(s), script));
  };
  return *local::StartWebsocketServer(o);
}

void Report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
}

// One request through the dispatcher, no network: parsing, the log lines of the
// request (written to the log file), the answer's encoding.
void BM_HandleGetInfo(benchmark::State& state) {
  struct Sink final : local::WsConnection {
    Status WriteText(const std::string& text) override {
      benchmark::DoNotOptimize(text.data());
      return {};
    }
  };
  auto provider = std::make_shared<testing::QuietProvider>();
  auto sessions = std::make_shared<audio::RecognitionSessionManager>(provider, audio::DefaultRecognizerFactory());
  local::ActionDispatcher dispatcher(info::AppInfo(info::VersionInfo{"develop", "", ""}), provider, sessions, nullptr);
  auto conn = std::make_shared<Sink>();
  const std::string request = R"({"action":"get_info","actionKey":"b"})";
  for (auto _ : state) dispatcher.HandleMessage(conn, request);
}
BENCHMARK(BM_HandleGetInfo);

// A loopback WebSocket connection without a thread of its own: the benchmark's
// thread drives all of them through one epoll set, so the figures are the
// service's, not those of a hundred client threads fighting for two cores.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string upgrade = "GET /service HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    (void)!::send(fd_, upgrade.data(), upgrade.size(), 0);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
    ok_ = head.starts_with("HTTP/1.1 101");
  }
  ~RawConnection() { ::close(fd_); }
  bool Ok() const { return ok_; }
  int Fd() const { return fd_; }

  // A masked text frame (zero key) of a short message.
  void SendText(std::string_view text) {
    std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};
    frame += text;
    (void)!::send(fd_, frame.data(), frame.size(), 0);
  }
  // Reads what has arrived; the number of whole messages completed by it.
  int ReadMessages() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) in_.append(chunk, static_cast<std::size_t>(n));
    int messages = 0;
    for (;;) {
      const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
      if (in_.size() < 2) break;
      std::size_t head = 2, length = p[1] & 0x7f;
      if (length == 126) {
        if (in_.size() < 4) break;
        head = 4;
        length = (std::size_t{p[2]} << 8) | p[3];
      }
      if (in_.size() < head + length) break;
      in_.erase(0, head + length);
      ++messages;
    }
    return messages;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

// Each iteration is one round: every connection asks at once, and each round
// trip is timed on its own connection, from its send to its answer.
void BM_GetInfoRoundTrip(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  auto server = Server();
  std::vector<std::unique_ptr<RawConnection>> clients;
  const int ep = ::epoll_create1(0);
  for (int i = 0; i < connections; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server->Port()));
    if (!clients.back()->Ok()) return state.SkipWithError("handshake");
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, clients.back()->Fd(), &e);
  }
  const std::string request = R"({"action":"get_info","actionKey":"b"})";
  std::vector<Clock::time_point> sent(connections);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(connections) * 400);
  for (auto _ : state) {
    for (int i = 0; i < connections; ++i) {
      sent[i] = Clock::now();
      clients[i]->SendText(request);
    }
    for (int answered = 0; answered < connections;) {
      epoll_event events[64];
      const int n = ::epoll_wait(ep, events, 64, 10000);
      if (n <= 0) return state.SkipWithError("no answer");
      const auto now = Clock::now();
      for (int k = 0; k < n; ++k) {
        const auto i = events[k].data.u32;
        for (int m = clients[i]->ReadMessages(); m > 0; --m, ++answered) {
          us.push_back(std::chrono::duration<double, std::micro>(now - sent[i]).count());
        }
      }
    }
  }
  ::close(ep);
  Report(state, us);
}
BENCHMARK(BM_GetInfoRoundTrip)->Arg(1)->Arg(50)->Iterations(400)->UseRealTime();

// 20 sessions of one connection each produce their results as fast as they can.
void BM_CallbackFanOut(benchmark::State& state) {
  constexpr int kSessions = 20, kResults = 5000;
  double per_second = 0;
  for (auto _ : state) {
    auto server = Server(kResults);
    testing::WsClient c(server->Port());
    const auto t0 = Clock::now();
    for (int i = 0; i < kSessions; ++i) {
      c.Send(json{{"action", "recognition.start_session"}, {"actionKey", std::to_string(i)},
                  {"data", {{"recognizer", "local"}, {"device", "00"}, {"options", json::object()}}}});
    }
    int callbacks = 0;
    while (callbacks < kSessions * kResults) {
      auto m = c.ReadRaw(std::chrono::seconds(10));
      if (!m) break;
      if (m->find("session_callback") != std::string::npos) ++callbacks;
    }
    per_second = callbacks / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["messages_per_s"] = per_second;
}
BENCHMARK(BM_CallbackFanOut)->Iterations(3)->Unit(benchmark::kMillisecond);

// Heap bytes in use: unlike the resident size, not hidden by memory that earlier benchmarks freed.
long HeapInUse() { return static_cast<long>(mallinfo2().uordblks); }

std::string g_self;  // this program, which also plays the idle clients

// The clients live in a process of their own, so only the service's side is counted: the heap
// it holds per connection (kernel socket buffers are not the program's memory).
void BM_IdleConnectionMemory(benchmark::State& state) {
  constexpr int kConnections = 200;
  for (auto _ : state) {
    auto server = Server();
    testing::WsClient warm(server->Port());  // the first connection brings the service's threads to life
    warm.Send(json{{"action", "get_info"}, {"actionKey", "w"}});
    warm.ReadRaw();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = HeapInUse();
    int ready[2];
    if (::pipe(ready) != 0) return state.SkipWithError("pipe");
    const std::string port = std::to_string(server->Port()), count = std::to_string(kConnections),
                      fd = std::to_string(ready[1]);
    const char* argv[] = {g_self.c_str(), "--idle-clients", port.c_str(), count.c_str(), fd.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      return state.SkipWithError("spawn");
    }
    ::close(ready[1]);
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);  // every client has finished its handshake
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = HeapInUse();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    state.counters["kb_per_idle_connection"] = static_cast<double>(after - before) / 1024.0 / kConnections;
  }
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1);

// Stop with 50 connections open, half of them with a session that keeps talking.
void BM_StopWithOpenConnections(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto server = Server(2000);
    std::vector<std::unique_ptr<testing::WsClient>> clients;
    for (int i = 0; i < 50; ++i) {
      clients.push_back(std::make_unique<testing::WsClient>(server->Port()));
      if (i % 2 == 0) {
        clients.back()->Send(json{{"action", "recognition.start_session"}, {"actionKey", "s"},
                                  {"data", {{"recognizer", "local"}, {"device", "00"}, {"options", json::object()}}}});
      }
    }
    for (int i = 0; i < 50; i += 2) clients[i]->ReadAnswer();
    state.ResumeTiming();
    server->Stop();
  }
}
BENCHMARK(BM_StopWithOpenConnections)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The child of BM_IdleConnectionMemory: opens `count` connections, says so on `fd`, and waits.
int IdleClients(int port, int count, int fd) {
  std::vector<std::unique_ptr<testing::WsClient>> clients;
  for (int i = 0; i < count; ++i) clients.push_back(testing::WsClient::Stalled(port));
  (void)!::write(fd, "x", 1);
  ::pause();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  g_self = "/proc/self/exe";
  char path[4096];
  if (const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1); n > 0) g_self.assign(path, n);
  if (argc == 5 && std::strcmp(argv[1], "--idle-clients") == 0) {
    return IdleClients(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
