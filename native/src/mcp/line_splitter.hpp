// LineSplitter: turns bytes that arrive in pieces of any size into lines.
//
// Two kinds of line end:
// - kLineFeed (MCP stdio framing): a line ends at a line feed, and one carriage
//   return at its end is removed, so CR LF ends a line as well. A lone CR inside
//   a line stays.
// - kAny (event streams): a line ends at CR LF, at LF or at a lone CR; a CR LF
//   split between two pieces still counts as one end.
// With a limit, a line longer than `max_line` bytes (its end not counted) comes
// out once, cut to its first `max_line` bytes and marked as cut; the rest of it,
// up to its end, is dropped. Each byte is looked at once however long a line gets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvoran::mcp {

class LineSplitter {
 public:
  enum class Ends { kLineFeed, kAny };
  struct Line {
    std::string text;  // without its line end
    bool cut = false;  // longer than the limit: only its beginning is here
  };

  // `max_line` 0: no limit.
  explicit LineSplitter(Ends ends = Ends::kLineFeed, std::size_t max_line = 0) : ends_(ends), max_line_(max_line) {}

  // Adds the next bytes of the stream.
  void Feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole line (or the beginning of a line that passed the limit);
  // nothing until more bytes are fed.
  std::optional<Line> Next();
  // At the end of the stream: what followed the last line end, as a last line
  // (kLineFeed: without a CR at its end), or nothing when that is empty or the
  // rest of a cut line. Call it once Next gives nothing.
  std::optional<Line> Rest();

 private:
  Line Take(std::size_t from, std::size_t to, bool cut) const;
  void Compact();

  Ends ends_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;        // where the current line begins in buffer_
  std::size_t scanned_ = 0;      // buffer_ holds no line end between start_ and here
  bool dropping_ = false;        // inside the rest of a cut line
  bool skip_line_feed_ = false;  // kAny: the last line ended with a CR at the end of the bytes so far
};

}  // namespace kelvoran::mcp
