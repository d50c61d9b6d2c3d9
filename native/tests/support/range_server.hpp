// A file server on 127.0.0.1 for tests of downloads: one body served under
// every path that ends in `suffix` (404 elsewhere), with Content-Length and
// byte ranges ("Range: bytes=N-" and "bytes=N-M": 206 with Content-Range; a
// range past the end: 416). It counts the body bytes it sent, and can break
// off or hold its next answer after a number of bytes, as a failing network
// or a stalled server would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvoran::testing {

class RangeServer {
 public:
  explicit RangeServer(std::string body, std::string suffix = ".tar.bz2");
  ~RangeServer();  // closes every connection and waits for them
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  std::string Url(std::string_view path) const;
  void SetBody(std::string body);

  // The next answer with a body stops after `bytes` of it: with `close` the
  // connection is closed there (the client sees a short body), else the
  // server keeps it open, sending nothing more, until the client leaves.
  void BreakNextAfter(std::uint64_t bytes, bool close);

  // Whether Range fields are honoured (the default) or ignored, as by a
  // server that always sends the whole body with 200.
  void HonourRanges(bool honour);

  std::uint64_t BytesServed() const;  // body bytes, all answers together
  // The Range field of each request in order ("" when it had none).
  std::vector<std::string> Ranges() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvoran::testing
