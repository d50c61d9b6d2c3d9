// HttpStreamClient: HTTP requests whose answers are read as they arrive (an
// event stream of a model endpoint can last minutes), on libcurl.
//
// Each request runs on a worker of its own and reports, in this order: its
// head once (the final answer's status and header fields, after redirects),
// each piece of the body as it arrives, then its end; or an error instead,
// before or after the head. Cancel may come at any moment: once it returns,
// nothing more is reported.
//
// Only http and https addresses are taken. Redirects are followed (up to 20)
// within the scheme of the request, never from one scheme to another; TLS
// checks the server against the system's roots. The head must arrive within
// the head time limit (30 s: connecting, sending, the first answer), else the
// request fails with "timeout"; the body has no limit of time or size.
//
// Log lines name the method, scheme://host/path (no user, no query) and the
// outcome; header values (Authorization) and bodies never reach the log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace kelvoran::network {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds kHeadTimeout = std::chrono::seconds(30);

struct HttpStreamRequest {
  std::string url;
  std::string method = "GET";
  // Fields that concern the connection or the framing of the message
  // (Host, Content-Length, Transfer-Encoding, Connection, Expect, …) are the
  // client's own business and are left out, as a browser does.
  HttpHeaders headers;
  std::string body;  // GET and HEAD take none
};

struct HttpStreamHead {
  int status = 0;
  std::string status_text;  // the reason phrase; empty over HTTP/2
  HttpHeaders headers;      // in the order received, names as the server wrote them
};

// Called on the request's worker, one at a time. A handler must not cancel
// its own request (Cancel waits for a running handler).
struct HttpStreamHandlers {
  std::function<void(const HttpStreamHead& head)> on_head;
  std::function<void(std::string_view bytes)> on_chunk;
  std::function<void()> on_end;
  std::function<void(const std::string& message)> on_error;
};

// A running request.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  // Ends the request at once; when this returns, no handler is running or will run.
  virtual void Cancel() = 0;
};

class HttpStreamClient {
 public:
  explicit HttpStreamClient(std::chrono::milliseconds head_timeout = kHeadTimeout);
  ~HttpStreamClient();
  HttpStreamClient(const HttpStreamClient&) = delete;
  HttpStreamClient& operator=(const HttpStreamClient&) = delete;

  // Checks the request and starts it. Fails, reporting nothing through the
  // handlers, when the request cannot be sent as given (not http or https, a
  // malformed method or header field, a body on GET or HEAD) or after Stop.
  Result<std::shared_ptr<HttpStream>> Start(HttpStreamRequest request, HttpStreamHandlers handlers);

  // Cancels every request and waits for their workers to end.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvoran::network
