// The service's HTTP/1.1 server, on the program's network server: keep-alive
// connections, whole answers, and streamed answers (chunked transfer) for
// server-sent events.
//
// A handler gets the parsed request and a reply, which it calls once, at once
// or later from any thread (the work may run on a pool; the I/O threads only
// read and write). A Response that carries a `stream` producer is sent with
// chunked transfer: the producer is called once with a ResponseStream, which
// it may keep and feed from any thread until it ends the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "network/http_message.hpp"

namespace kelvoran::service {

struct Request {
  std::string method;  // upper case: GET, POST, …
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded, without the query
  std::string query;   // the raw query, without '?'
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string peer;  // the client's address

  // The first header of that (lower-case) name, or empty.
  std::string_view Header(std::string_view name) const;
};

// Write, End, and After for a producer that paces its output.
using ResponseStream = network::ResponseStream;

struct Response;
// Answers a request once, from any thread.
using Reply = std::function<void(Response)>;

struct Response {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is streamed: `body` is ignored and the producer is
  // started once the head has been queued.
  std::function<void(std::shared_ptr<ResponseStream>)> stream;
  // A body read from a file as the client takes it, under its length.
  std::optional<network::FileBody> file;
  // The answer to HEAD: the head only, announcing the body's length.
  bool head_only = false;
  // An answer that is not ready yet: when set, everything above is ignored and
  // `deferred` is called with the reply, which it answers once it can (a call
  // to another server, a timer). The reply ends up with the one who asked.
  std::function<void(Reply)> deferred;
};

using Handler = std::function<void(Request, Reply)>;

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free one
  unsigned threads = 4;
  std::size_t max_body = 4 * 1024 * 1024;
  std::chrono::seconds idle_timeout{60};
  std::size_t max_connections = 0;  // 0: no limit
};

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; answers the bound port. Nothing is served before Run.
  Result<std::uint16_t> Bind();
  // Starts the threads that serve.
  void Run();
  // Stops accepting, closes every connection and joins the threads.
  void Stop();
  // Connections open now.
  std::size_t Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvoran::service
