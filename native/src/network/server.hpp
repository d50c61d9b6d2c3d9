// One way to serve HTTP and WebSocket on Beast: a listener on the first free
// port of a range, a session per connection on a strand of its own, each with
// one write in flight, and WebSocket connections handed to the user's handler.
// This header is plain: Beast and Asio stay inside this library.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "network/http_message.hpp"
#include "network/websocket_connection.hpp"

namespace kelvoran::network {

// The texts that begin the log line of an unexpected failure; the error's own
// text follows. Expected ends (a client that closed, a stop) are not logged.
struct FailureTexts {
  std::string accept = "HTTP server: accept: ";
  std::string read = "HTTP server: read: ";
  std::string write = "HTTP server: write: ";
  std::string upgrade = "HTTP server: WebSocket handshake: ";
};

struct WebSocketOptions {
  std::size_t max_message_bytes = 0;   // a larger incoming message ends the connection; 0: no limit
  std::size_t max_outgoing_bytes = 0;  // queued beyond this, the connection is closed; 0: no limit
  bool idle_pings = false;             // ping an idle client and close one that stays silent
};

// A request that could not be read.
enum class RequestError { kTooLarge, kMalformed };

struct ServerOptions {
  std::string host = "127.0.0.1";
  // Listens on the first free port of [first_port, last_port]; port 0: any free one.
  unsigned short first_port = 0;
  unsigned short last_port = 0;
  unsigned threads = 1;
  std::size_t max_body = 1024 * 1024;
  std::size_t max_header = 8 * 1024;
  // How long a connection may stay silent before its next request, and a write
  // may take; unset: no limit.
  std::optional<std::chrono::seconds> idle_timeout;
  // At most this many connections at once (0: no limit); while the server holds
  // that many it accepts no more, and the next wait in the kernel's backlog
  // until one ends.
  std::size_t max_connections = 0;
  WebSocketOptions websocket;
  FailureTexts failures;
  // The answer to a request that cannot be read; unset, or nullopt: the connection is closed.
  std::function<std::optional<HttpResponse>(RequestError)> bad_request;
};

// Called on the connection's strand for each request.
using HttpHandler = std::function<HttpResponse(HttpRequest request)>;

// The answer to one request, given once from any thread, at once or later: the
// connection reads nothing more until it has it. An answer that comes after the
// connection has closed (or a second one) is dropped.
using HttpReply = std::function<void(HttpResponse response)>;
// Called on the connection's strand for each request; the work that makes the
// answer may go elsewhere (a pool, a timer) and answer from there.
using AsyncHttpHandler = std::function<void(HttpRequest request, HttpReply reply)>;

class Server {
 public:
  Server(ServerOptions options, HttpHandler handler);
  Server(ServerOptions options, AsyncHttpHandler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens (nothing is served before Run); answers the port taken.
  // An error names the last port's failure, or the host that is not an address.
  Result<unsigned short> Listen();
  // Starts the threads that serve.
  void Run();
  // Stops accepting, closes every connection, waits until each WebSocket
  // connection's OnClose has returned, and joins the threads. Not from a handler.
  void Stop();

  unsigned short Port() const;
  // Connections open now.
  std::size_t Connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvoran::network
