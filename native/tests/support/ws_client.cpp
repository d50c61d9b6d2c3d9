/*
 * Drives a WebSocket server from a test over loopback. Beast does the handshake and writes text
 * messages, while a reader thread parses incoming frames itself, filling an inbox of whole
 * messages and a list of control frames. The read methods wait on that inbox through a mutex and
 * condition variable; Close shuts the socket down to end the reader, then joins it. UpgradeStatus
 * stands apart and only reports the HTTP status of an upgrade request.
 */
#include <utility>

#include "support/ws_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <deque>
#include <mutex>
#include <thread>
#include <condition_variable>
#include <vector>

namespace kelvoran::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  // Not guarded by the mutex, as the reader thread does not touch it.
  bool connected = false;
  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> inbox;
  std::vector<std::string> controls;
  // Set by the reader on a close frame or at the end of the stream; messages may still wait in the
  // inbox.
  bool closed = false;
};

WsClient::WsClient(int port, const std::string& path, const std::string& origin)
    : WsClient(port, path, origin, true) {}

std::unique_ptr<WsClient> WsClient::Stalled(int port) {
  return std::unique_ptr<WsClient>(new WsClient(port, "/service", "", false));
}

WsClient::WsClient(int port, const std::string& path, const std::string& origin, bool read)
    : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  auto& socket = impl_->ws.next_layer();
  socket.open(tcp::v4(), ec);
  // Set before connecting, because TCP settles its window scaling then. With little room here and
  // nobody reading, the server's writes back up soon.
  if (!read) socket.set_option(asio::socket_base::receive_buffer_size(4096), ec);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  // Failure does not throw: Connected stays false, no reader starts and Close returns at once.
  if (ec) return;
  if (!origin.empty()) {
    // Must be set before the handshake, which builds the request that carries the field.
    impl_->ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
  }
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), path, ec);
  if (ec) return;
  impl_->connected = true;
  if (!read) return;
  // The pointer stays valid for the thread because Close joins it before impl_ is destroyed.
  Impl* raw = impl_.get();
  // The reader reads the server's frames from the socket itself: Beast's stream
  // is not safe for a read on one thread while another writes. A server's
  // frames are never masked.
  impl_->reader = std::thread([raw] {
    auto& socket = raw->ws.next_layer();
    std::string in;  // bytes read and not yet parsed: one read takes in as many frames as have arrived
    std::size_t at = 0;
    std::string message;
    std::vector<std::string> ready;
    // Drops the parsed bytes, then appends one read. Payload views point into `in`, so they must
    // be copied out before this runs.
    const auto fill = [&] {
      in.erase(0, at);
      at = 0;
      const std::size_t old = in.size();
      in.resize(old + 65536);
      beast::error_code e;
      const std::size_t n = socket.read_some(asio::buffer(in.data() + old, 65536), e);
      in.resize(old + (e ? 0 : n));
      return !e;
    };
    // The next whole frame from `in`: false when it has not fully arrived.
    const auto frame = [&](int& opcode, bool& fin, std::string_view& payload) {
      const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
      const std::size_t avail = in.size() - at;
      if (avail < 2) return false;
      std::size_t head = 2;
      std::uint64_t length = p[1] & 0x7f;
      if (length == 126) {
        head = 4;
        if (avail < head) return false;
        // Bytes 81 7E 01 00 announce 256 payload bytes after a four-byte header. Lengths up to 125
        // sit in the second byte itself, and 127 there means an eight-byte length follows.
        length = (std::uint64_t{p[2]} << 8) | p[3];
      } else if (length == 127) {
        head = 10;
        if (avail < head) return false;
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
      }
      // Nothing is consumed until the whole frame is here, so the next call parses it again from
      // the same place.
      if (avail - head < length) return false;
      opcode = p[0] & 0x0f;
      fin = (p[0] & 0x80) != 0;
      payload = std::string_view(in.data() + at + head, length);
      at += head + length;
      return true;
    };
    for (;;) {
      bool ended = false;
      int opcode = 0;
      bool fin = false;
      std::string_view payload;
      while (frame(opcode, fin, payload)) {
        // Control frames may arrive between the fragments of a message, so they are noted without
        // touching `message`.
        if (opcode >= 0x8) {  // close, ping, pong
          std::string seen = opcode == 0x8 ? "close:" : opcode == 0x9 ? "ping:" : "pong:";
          if (opcode != 0x8) {
            seen += payload;
          } else if (payload.size() >= 2) {
            // The status code is sent high byte first: 03 E8 is recorded as "close:1000".
            seen += std::to_string((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
          }
          std::lock_guard lock(raw->mu);
          raw->controls.push_back(std::move(seen));
          if (opcode == 0x8) {
            ended = true;
            break;
          }
          continue;
        }
        message += payload;
        if (!fin) continue;  // more fragments follow
        ready.push_back(std::move(message));
        // A moved-from string has unspecified content, so it is cleared before the next message is
        // gathered.
        message.clear();
      }
      if (!ready.empty() || ended) {
        std::lock_guard lock(raw->mu);
        // Finished messages are published together with the closed flag under one lock, so those
        // that came before a close frame are not lost.
        for (auto& m : ready) raw->inbox.push_back(std::move(m));
        ready.clear();
        raw->closed = ended;
        raw->cv.notify_all();
        if (ended) return;
      }
      if (!fill()) {  // the end of the stream
        std::lock_guard lock(raw->mu);
        raw->closed = true;
        raw->cv.notify_all();
        return;
      }
    }
  });
}

WsClient::~WsClient() { Close(); }

bool WsClient::Connected() const { return impl_->connected; }

void WsClient::SendText(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
}

// Writes straight to the socket beneath Beast, so the frame leaves as built here. Only payloads up
// to 125 bytes fit this header: a ping (opcode 9) with two bytes starts 89 82.
void WsClient::SendFrame(int opcode, std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  frame += static_cast<char>(0x80 | payload.size());  // masked; control frames are short
  frame.append(4, '\0');                               // a zero key leaves the payload as it is
  frame += payload;
  beast::error_code ec;
  asio::write(impl_->ws.next_layer(), asio::buffer(frame), ec);
}

std::vector<std::string> WsClient::Controls() {
  std::lock_guard lock(impl_->mu);
  return impl_->controls;
}

std::optional<std::string> WsClient::ReadRaw(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->inbox.empty() || impl_->closed; });
  // The inbox is checked before the closed flag matters, so queued messages can be read after the
  // peer has closed.
  if (impl_->inbox.empty()) return std::nullopt;
  std::string m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

std::optional<nlohmann::json> WsClient::Read(std::chrono::milliseconds timeout) {
  auto raw = ReadRaw(timeout);
  if (!raw) return std::nullopt;
  // Text that is not valid JSON throws here.
  return nlohmann::json::parse(*raw);
}

std::optional<nlohmann::json> WsClient::ReadAnswer(std::chrono::milliseconds timeout) {
  // One deadline covers all skipped messages; otherwise each of them would restart the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped to zero, so a message already queued is still taken once the time is up.
    auto m = Read(std::max(left, std::chrono::milliseconds(0)));
    if (!m) return std::nullopt;
    // A missing key reads as null, which differs from every string, so a message without actionKey
    // is returned.
    if ((*m)["actionKey"] != "" || (*m)["action"] == "") return m;
  }
}

bool WsClient::ClosedByPeer(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed; });
}

void WsClient::Close() {
  if (!impl_ || !impl_->connected) return;
  // Cleared first, so the destructor's call after an explicit Close does nothing.
  impl_->connected = false;
  beast::error_code ec;
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);  // ends the reader's read
  if (impl_->reader.joinable()) impl_->reader.join();
  // Closed only after the join, since the reader uses this socket until it ends.
  impl_->ws.next_layer().close(ec);
}

// Sends a plain HTTP request instead of a Beast handshake, so the status of a refusal can be read
// too; 101 means the upgrade was accepted.
int UpgradeStatus(int port, const std::string& path, const std::string& origin) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return -1;
  http::request<http::empty_body> req{http::verb::get, path, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  if (!origin.empty()) req.set(http::field::origin, origin);
  http::write(s, req, ec);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res, ec);
  return ec && ec != http::error::end_of_stream ? -1 : static_cast<int>(res.result_int());
}

}  // namespace kelvoran::testing
