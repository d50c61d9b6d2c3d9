// Codec: MCP stdio framing (one JSON message per line) over a pair of pipes.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/result.hpp"
#include "mcp/pipe.hpp"

namespace kelvoran::mcp {

class Codec {
 public:
  // Reads lines from `reader` (may be null) and writes frames to `writer` (may be null).
  Codec(Pipe* reader, Pipe* writer);

  // Writes one message as a line: a line feed is added when it does not end with
  // one; an empty message writes nothing. Each frame is one uninterrupted write.
  Status WriteRaw(std::string_view message);
  // The next line without its line end.
  Result<std::string> ReadRaw();

 private:
  std::unique_ptr<LineReader> r_;
  Pipe* w_;
  std::mutex write_mu_;
};

}  // namespace kelvoran::mcp
