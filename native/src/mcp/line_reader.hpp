// LineReader: the lines of a byte stream, read in chunks of a given size.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "mcp/byte_stream.hpp"
#include "mcp/line_splitter.hpp"

namespace kelvoran::mcp {

class LineReader {
 public:
  explicit LineReader(ByteReader& reader, std::size_t chunk = 4096) : reader_(reader), chunk_(chunk) {}
  // The next line without its line end (\n or \r\n); lines have no length limit.
  // Fails with the stream's error, or with "EOF" at the end of input: a last
  // line without a line feed is dropped.
  Result<std::string> ReadLine();

 private:
  ByteReader& reader_;
  std::vector<char> chunk_;
  LineSplitter lines_;
};

}  // namespace kelvoran::mcp
