/*
 * Cuts a growing buffer into lines. Next searches from where the last search stopped and removes
 * used bytes when it runs out of line ends, while Rest hands out the tail and resets the state for
 * a new stream.
 */
#include "mcp/line_splitter.hpp"

#include <algorithm>

namespace kelvoran::mcp {

std::optional<LineSplitter::Line> LineSplitter::Next() {
  for (;;) {
    if (skip_line_feed_ && start_ < buffer_.size()) {
      if (buffer_[start_] == '\n') ++start_;  // the LF of a CR LF whose CR ended the line
      skip_line_feed_ = false;
    }
    // Skipping a line feed moves start_ past scanned_. After "a\r" then "\nb\n", start_ is 1 and
    // scanned_ is 0, and the search must begin at 1 to return "b" and not an empty line.
    const std::size_t from = std::max(start_, scanned_);
    const std::size_t end = ends_ == Ends::kLineFeed ? buffer_.find('\n', from) : buffer_.find_first_of("\r\n", from);
    if (end == std::string::npos) {
      if (dropping_) {
        start_ = buffer_.size();
      } else if (max_line_ > 0 && buffer_.size() - start_ > max_line_) {
        Line cut = Take(start_, start_ + max_line_, true);
        start_ = buffer_.size();
        // Later bytes of this line are thrown away as they come; its line end only clears the
        // flag.
        dropping_ = true;
        Compact();
        return cut;
      }
      scanned_ = buffer_.size();
      Compact();
      return std::nullopt;
    }
    const std::size_t begin = start_;
    start_ = end + 1;
    scanned_ = start_;
    if (ends_ == Ends::kAny && buffer_[end] == '\r') {
      if (start_ < buffer_.size()) {
        if (buffer_[start_] == '\n') scanned_ = ++start_;
      } else {
        skip_line_feed_ = true;
      }
    }
    if (dropping_) {
      dropping_ = false;
      continue;
    }
    if (max_line_ > 0 && end - begin > max_line_) return Take(begin, begin + max_line_, true);
    return Take(begin, end, false);
  }
}

std::optional<LineSplitter::Line> LineSplitter::Rest() {
  std::optional<Line> rest;
  if (!dropping_ && start_ < buffer_.size()) {
    Line line = Take(start_, buffer_.size(), false);
    if (!line.text.empty()) rest = std::move(line);
  }
  buffer_.clear();
  start_ = scanned_ = 0;
  dropping_ = skip_line_feed_ = false;
  return rest;
}

LineSplitter::Line LineSplitter::Take(std::size_t from, std::size_t to, bool cut) const {
  std::string text = buffer_.substr(from, to - from);
  if (ends_ == Ends::kLineFeed && !text.empty() && text.back() == '\r') text.pop_back();
  return Line{std::move(text), cut};
}

// Drops the lines already taken, so that the buffer holds at most the current line.
void LineSplitter::Compact() {
  if (start_ == 0) return;
  buffer_.erase(0, start_);
  // scanned_ moves with the erased bytes, stopping at zero because it may lie behind start_.
  scanned_ -= std::min(scanned_, start_);
  start_ = 0;
}

}  // namespace kelvoran::mcp
