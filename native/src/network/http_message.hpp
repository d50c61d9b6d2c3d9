// The messages of an HTTP server in plain terms: what a handler is given and
// what it answers. Nothing here needs Beast or Asio.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvoran::network {

class WebSocketHandler;

struct HttpRequest {
  std::string method;     // as sent: GET, POST, …
  std::string target;     // as sent: path and query
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  bool keep_alive = true;
  bool websocket_upgrade = false;  // a WebSocket handshake
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in the order sent
  std::string body;
  std::string peer;  // the client's address

  // The first header of that (lower-case) name, or empty.
  std::string_view Header(std::string_view name) const;
};

// A body sent with chunked transfer, fed from any thread until it is ended.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Queues a piece of the body; false once the client has gone or lags too far
  // behind (stop producing).
  virtual bool Write(std::string chunk) = 0;
  // Ends the body; later writes are ignored.
  virtual void End() = 0;
  // Calls `fn(true)` on the connection's strand after `delay` (for a producer that
  // paces its output), `fn(false)` if the wait fails; a server that stops first
  // drops `fn` uncalled.
  virtual void After(std::chrono::milliseconds delay, std::function<void(bool fired)> fn) = 0;
};

// A body read as the client takes it, a piece at a time, never whole in memory
// (a large file): `length` bytes from the stream's current position. A stream
// that ends early closes the connection, since the head announced the length.
struct FileBody {
  std::shared_ptr<std::istream> in;
  std::uint64_t length = 0;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;  // left out when empty
  std::vector<std::pair<std::string, std::string>> headers;  // after Content-Type, in this order
  std::string body;
  // Bytes that outlive the server (the embedded page), sent instead of `body` when set.
  std::optional<std::string_view> static_body;
  // Sent instead of `body` when set, with its length in the head.
  std::optional<FileBody> file;
  // The answer to HEAD: the head announces the body's length; the body is not sent.
  bool head_only = false;
  // Whether the connection stays open for another request; unset: as the request asked.
  std::optional<bool> keep_alive;
  // A streamed body: the producer is called once the head has been queued, and
  // `body` is ignored.
  std::function<void(std::shared_ptr<ResponseStream>)> stream;
  // For a WebSocket handshake: accepts it, and the connection is served by this
  // handler from then on (everything else here is ignored).
  std::shared_ptr<WebSocketHandler> websocket;
};

// A short plain-text answer ("text/plain; charset=utf-8").
HttpResponse PlainText(int status, std::string body);

}  // namespace kelvoran::network
