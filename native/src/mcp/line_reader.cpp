/*
 * Feeds chunks of the stream to a LineSplitter until it yields a whole line or the stream fails or
 * ends.
 */
#include "mcp/line_reader.hpp"

namespace kelvoran::mcp {

Result<std::string> LineReader::ReadLine() {
  for (;;) {
    if (auto line = lines_.Next()) return std::move(line->text);
    auto n = reader_.Read(chunk_.data(), chunk_.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return Error("EOF");
    lines_.Feed(std::string_view(chunk_.data(), *n));
  }
}

}  // namespace kelvoran::mcp
