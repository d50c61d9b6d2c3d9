// A synchronous in-memory pipe: a write completes when the reader has taken all
// of its bytes; closing the write end makes the reader see the end of input;
// closing the read end makes writes fail.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "mcp/byte_stream.hpp"

namespace kelvoran::mcp {

inline constexpr const char* kClosedPipe = "io: read/write on closed pipe";

class Pipe final : public ByteReader, public ByteWriter {
 public:
  // Writes all of `data`; fails when the read end is (or gets) closed.
  Status Write(std::string_view data) override;
  // Reads up to `max` bytes; 0 bytes means the end of input.
  Result<std::size_t> Read(char* out, std::size_t max) override;
  void CloseWrite();
  void CloseRead();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::mutex write_mu_;  // one writer at a time
  std::string_view pending_;
  bool write_closed_ = false;
  bool read_closed_ = false;
};

}  // namespace kelvoran::mcp
