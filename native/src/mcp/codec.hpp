// Codec: MCP stdio framing (one JSON message per line) over a pair of byte
// streams (in the program: the in-process pipes of the aggregating server).
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.hpp"
#include "mcp/byte_stream.hpp"
#include "mcp/line_reader.hpp"
#include "mcp/pipe.hpp"

namespace kelvoran::mcp {

class Codec {
 public:
  // Reads lines from `reader` (may be null) and writes frames to `writer` (may be
  // null). Every frame written is traced to `trace` (none when null).
  Codec(ByteReader* reader, ByteWriter* writer, std::FILE* trace = stderr);

  // Writes one message as a line: a line feed is added when it does not end with
  // one; an empty message writes nothing. Each frame is one uninterrupted write,
  // traced first as "<date> <time> write: <frame>".
  Status WriteRaw(std::string_view message);
  // The next line without its line end.
  Result<std::string> ReadRaw();

 private:
  std::unique_ptr<LineReader> r_;
  ByteWriter* w_;
  std::FILE* trace_;
  std::mutex write_mu_;
};

}  // namespace kelvoran::mcp
