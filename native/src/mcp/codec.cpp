/*
 * Frames messages for a pair of byte streams: a write completes the line and passes it on whole
 * under a lock, a read takes the next line through a LineReader, and a side given as null fails as
 * a closed pipe.
 */
#include "mcp/codec.hpp"

#include <cstdio>
#include <ctime>

namespace kelvoran::mcp {

Codec::Codec(ByteReader* reader, ByteWriter* writer, std::FILE* trace)
    : r_(reader ? std::make_unique<LineReader>(*reader, 4096) : nullptr), w_(writer), trace_(trace) {}

Status Codec::WriteRaw(std::string_view message) {
  if (w_ == nullptr) return Error(kClosedPipe);
  std::lock_guard lock(write_mu_);
  std::string frame(message);
  // An empty message stays empty, so no blank line reaches the stream.
  if (!frame.empty() && frame.back() != '\n') frame += '\n';
  // A diagnostic trace of what goes to the proxy, with the date and time before it.
  if (trace_ != nullptr) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::fprintf(trace_, "%s write: %s", stamp, frame.c_str());
    if (frame.empty() || frame.back() != '\n') std::fputc('\n', trace_);
  }
  return w_->Write(frame);
}

Result<std::string> Codec::ReadRaw() {
  if (!r_) return Error(kClosedPipe);
  return r_->ReadLine();
}

}  // namespace kelvoran::mcp
