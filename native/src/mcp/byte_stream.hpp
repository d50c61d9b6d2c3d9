// The two ends of a byte stream as the line codec sees them.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/result.hpp"

namespace kelvoran::mcp {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to `max` bytes into `out`, waiting for at least one; 0 bytes means the end of input.
  virtual Result<std::size_t> Read(char* out, std::size_t max) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `data`.
  virtual Status Write(std::string_view data) = 0;
};

}  // namespace kelvoran::mcp
