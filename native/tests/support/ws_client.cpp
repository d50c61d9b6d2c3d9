#include <utility>

#include "support/ws_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <deque>
#include <mutex>
#include <thread>
#include <condition_variable>

namespace kelvoran::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  bool connected = false;
  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> inbox;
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
  if (!read) socket.set_option(asio::socket_base::receive_buffer_size(4096), ec);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return;
  if (!origin.empty()) {
    impl_->ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
  }
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), path, ec);
  if (ec) return;
  impl_->connected = true;
  if (!read) return;
  Impl* raw = impl_.get();
  // The reader reads the server's frames from the socket itself: Beast's stream
  // is not safe for a read on one thread while another writes. A server's
  // frames are never masked.
  impl_->reader = std::thread([raw] {
    auto& socket = raw->ws.next_layer();
    std::string message;
    const auto read_exactly = [&](void* out, std::size_t n) {
      beast::error_code e;
      asio::read(socket, asio::buffer(out, n), e);
      return !e;
    };
    for (;;) {
      unsigned char head[2];
      bool ok = read_exactly(head, 2);
      std::uint64_t length = head[1] & 0x7f;
      if (ok && length == 126) {
        unsigned char ext[2];
        ok = read_exactly(ext, 2);
        length = (std::uint64_t{ext[0]} << 8) | ext[1];
      } else if (ok && length == 127) {
        unsigned char ext[8];
        ok = read_exactly(ext, 8);
        length = 0;
        for (unsigned char b : ext) length = (length << 8) | b;
      }
      std::string payload(ok ? length : 0, '\0');
      ok = ok && (length == 0 || read_exactly(payload.data(), length));
      const int opcode = head[0] & 0x0f;
      std::lock_guard lock(raw->mu);
      if (!ok || opcode == 0x8) {  // the end of the stream, or a close frame
        raw->closed = true;
        raw->cv.notify_all();
        return;
      }
      if (opcode >= 0x8) continue;  // ping, pong
      message += payload;
      if ((head[0] & 0x80) == 0) continue;  // more fragments follow
      raw->inbox.push_back(std::move(message));
      message.clear();
      raw->cv.notify_all();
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

std::optional<std::string> WsClient::ReadRaw(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->inbox.empty() || impl_->closed; });
  if (impl_->inbox.empty()) return std::nullopt;
  std::string m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

std::optional<nlohmann::json> WsClient::Read(std::chrono::milliseconds timeout) {
  auto raw = ReadRaw(timeout);
  if (!raw) return std::nullopt;
  return nlohmann::json::parse(*raw);
}

std::optional<nlohmann::json> WsClient::ReadAnswer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto m = Read(std::max(left, std::chrono::milliseconds(0)));
    if (!m) return std::nullopt;
    if ((*m)["actionKey"] != "" || (*m)["action"] == "") return m;
  }
}

bool WsClient::ClosedByPeer(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed; });
}

void WsClient::Close() {
  if (!impl_ || !impl_->connected) return;
  impl_->connected = false;
  beast::error_code ec;
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);  // ends the reader's read
  if (impl_->reader.joinable()) impl_->reader.join();
  impl_->ws.next_layer().close(ec);
}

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
