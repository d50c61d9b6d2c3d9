/*
 * Serves one in-memory body over HTTP on a loopback port, with one accept thread and a thread for
 * each connection. A connection reads one request, sends one answer and shuts down. Settings,
 * counters and the lists of sockets and threads sit in Impl under one mutex; a connection copies
 * the body under it, so a later SetBody leaves a running answer unchanged. The destructor ends
 * accepting first, then wakes and joins the connections, and closes descriptors last.
 */
#include "support/range_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kelvoran::testing {

namespace {

// send may take only part of the bytes, so the view shrinks until none are left. MSG_NOSIGNAL
// turns a departed client into an error return; otherwise SIGPIPE would end the test process.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The whole text must be digits: "12x", an empty text or a value beyond 64 bits gives nullopt.
std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

struct RangeServer::Impl {
  std::string suffix;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread accepting;
  mutable std::mutex mu;
  std::string body;
  // Empty means no break is pending; the next answer with a payload takes the value and clears it.
  std::optional<std::uint64_t> break_after;
  bool break_closes = true;
  bool honour_ranges = true;
  std::uint64_t served = 0;
  std::vector<std::string> ranges;
  // Descriptors stay open until the destructor, so a number in this list cannot be reused by
  // another socket while the server lives.
  std::vector<int> sockets;
  std::vector<std::thread> connections;

  void Accept() {
    for (;;) {
      // The 50 ms timeout bounds how long a set stopping flag goes unnoticed, as nothing else
      // wakes this thread.
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) < 0 && errno != EINTR) return;
      if (stopping) return;
      if ((p.revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      sockets.push_back(fd);
      connections.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Waits, sending nothing, until the client leaves or the server stops.
  void Hold(int fd) {
    char buf[1024];
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      // Zero means the client closed its side; data that still arrives is read and dropped.
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  }

  void Serve(int fd) {
    std::string request;
    char buf[4096];
    // The header may come in several pieces, so reading goes on until the blank line that ends it.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = request.substr(0, request.find("\r\n\r\n"));
    const auto line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    const std::string method = first.substr(0, sp1);
    const std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string range;
    // `at` stands on the CRLF before a field, so the field's text starts two bytes later; npos
    // ends the walk.
    for (std::size_t at = line_end; at != std::string::npos && at < head.size();) {
      const auto next = head.find("\r\n", at + 2);
      const std::string field = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      const auto colon = field.find(':');
      if (colon != std::string::npos && Lower(field.substr(0, colon)) == "range") {
        range = field.substr(colon + 1);
        while (!range.empty() && range.front() == ' ') range.erase(0, 1);
      }
      at = next;
    }

    std::string content;
    std::optional<std::uint64_t> cut;
    bool closes = true;
    {
      std::lock_guard lock(mu);
      // Recorded before the setting below may clear it, so Ranges shows what was asked even when
      // ranges are ignored.
      ranges.push_back(range);
      content = body;
      if (!honour_ranges) range.clear();
    }
    const std::uint64_t size = content.size();
    std::string answer;
    std::string_view payload;
    // The size test comes first because the subtraction would wrap for a target shorter than the
    // suffix.
    if (target.size() < suffix.size() || target.compare(target.size() - suffix.size(), suffix.size(), suffix) != 0) {
      answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else if (!range.empty()) {
      bool valid = false;
      std::uint64_t first_byte = 0;
      std::uint64_t last = size == 0 ? 0 : size - 1;
      if (range.starts_with("bytes=")) {
        const std::string wanted = range.substr(6);
        const auto dash = wanted.find('-');
        if (dash != std::string::npos) {
          const auto from = Number(wanted.substr(0, dash));
          const auto to = dash + 1 < wanted.size() ? Number(wanted.substr(dash + 1)) : std::optional(last);
          valid = from.has_value() && to.has_value();
          first_byte = from.value_or(0);
          // With a 10-byte body, "bytes=4-" and "bytes=4-100" both give 4 to 9, six bytes.
          last = std::min(last, to.value_or(0));
        }
      }
      // An empty body has no first byte, so a range on it ends here too.
      if (!valid || first_byte >= size || first_byte > last) {
        answer = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else {
        // A view into the local copy, which outlives the sending below.
        payload = std::string_view(content).substr(first_byte, last - first_byte + 1);
        answer = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first_byte) + "-" +
                 std::to_string(last) + "/" + std::to_string(size) +
                 "\r\nContent-Length: " + std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n";
      }
    } else {
      payload = content;
      answer = "HTTP/1.1 200 OK\r\nContent-Type: application/x-bzip2\r\nAccept-Ranges: bytes\r\nContent-Length: " +
               std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    }
    // The headers are already built, so HEAD still reports the full length. Emptying the payload
    // before the next step also keeps HEAD from using up a pending break.
    if (method == "HEAD") payload = {};
    if (!payload.empty()) {
      std::lock_guard lock(mu);
      // Taking and clearing under the lock gives the break to one connection, even when several
      // answer at once.
      cut = std::exchange(break_after, std::nullopt);
      closes = break_closes;
    }
    // Content-Length already states the uncut size, so the client can tell that bytes are missing.
    // For a 10-byte payload, a break after 4 sends four bytes; a break after 10 changes nothing
    // but is used up.
    if (cut && *cut < payload.size()) payload = payload.substr(0, *cut);
    else cut.reset();

    bool sent = SendAll(fd, answer);
    for (std::size_t at = 0; sent && at < payload.size(); at += 16384) {
      const auto piece = payload.substr(at, 16384);
      sent = SendAll(fd, piece);
      if (sent) {
        std::lock_guard lock(mu);
        // Counted piece by piece, so BytesServed grows during a transfer; a piece that fails
        // midway is not counted.
        served += piece.size();
      }
    }
    if (cut && !closes) Hold(fd);
    ::shutdown(fd, SHUT_RDWR);
  }
};

RangeServer::RangeServer(std::string body, std::string suffix) : impl_(std::make_unique<Impl>()) {
  impl_->body = std::move(body);
  impl_->suffix = std::move(suffix);
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for Url.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 16) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("range server: ") + std::strerror(errno));
  }
  impl_->port = ntohs(addr.sin_port);
  // Started last, since the thread uses the listener at once.
  impl_->accepting = std::thread([this] { impl_->Accept(); });
}

RangeServer::~RangeServer() {
  impl_->stopping = true;
  // After this join no socket or thread can be added to the lists.
  impl_->accepting.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mu);
    // shutdown wakes threads blocked in recv or send, which would otherwise keep the joins
    // waiting.
    for (const int fd : impl_->sockets) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that the joins run without the mutex, which Serve may need in
    // order to finish.
    connections.swap(impl_->connections);
  }
  for (auto& t : connections) t.join();
  for (const int fd : impl_->sockets) ::close(fd);
  ::close(impl_->listener);
}

std::string RangeServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void RangeServer::SetBody(std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->body = std::move(body);
}

void RangeServer::BreakNextAfter(std::uint64_t bytes, bool close) {
  std::lock_guard lock(impl_->mu);
  impl_->break_after = bytes;
  impl_->break_closes = close;
}

void RangeServer::HonourRanges(bool honour) {
  std::lock_guard lock(impl_->mu);
  impl_->honour_ranges = honour;
}

std::uint64_t RangeServer::BytesServed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->served;
}

std::vector<std::string> RangeServer::Ranges() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ranges;
}

}  // namespace kelvoran::testing
