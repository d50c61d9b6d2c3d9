// An HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients. Each request is
// handed, on a thread of its own, to the test's handler, which answers it
// piece by piece (chunked transfer coding), so that a test can hold a stream
// open, send the next piece when it has seen the last one arrive, or watch
// the client go away. The connection closes when the handler returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.hpp"

namespace kelvoran::testing {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpTestRequest {
  std::string method;
  std::string target;
  HttpFields headers;
  std::string body;
  // The value of the field `name` (any case), empty when there is none.
  std::string Header(std::string_view name) const;
};

class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  virtual const HttpTestRequest& Request() const = 0;
  // The status line and fields; the body follows in chunks.
  virtual void Head(int status, const HttpFields& fields = {}) = 0;
  // One chunk of the body, sent at once.
  virtual void Chunk(std::string_view bytes) = 0;
  // The last chunk: the answer is complete.
  virtual void End() = 0;
  // Waits until the client has closed the connection; false when it has not within `patience`.
  virtual bool WaitForClientToLeave(std::chrono::milliseconds patience = kPatience) = 0;
};

class HttpTestServer {
 public:
  using Handler = std::function<void(HttpExchange&)>;

  explicit HttpTestServer(Handler handler);
  ~HttpTestServer();  // closes every connection and waits for the handlers
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int Port() const;
  std::string Url(std::string_view path) const;
  std::vector<HttpTestRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvoran::testing
