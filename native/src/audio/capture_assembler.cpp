/*
 * Joins device bytes into whole frames and makes zero-filled chunks for quiet time. Both paths
 * share the time up to which the stream is covered and the deadline before which no silence is
 * made; a delivery that completes a frame moves both on.
 */
#include "audio/capture_assembler.hpp"

#include <algorithm>

namespace kelvoran::audio {
namespace {

constexpr auto kFirstSilenceAfter = std::chrono::seconds(3);
constexpr auto kSilenceEvery = std::chrono::seconds(1);

}  // namespace

// The frame size is at least 1, because it is used as a divisor.
CaptureAssembler::CaptureAssembler(CaptureFormat format, Clock::time_point opened)
    : frame_bytes_(std::max<std::uint32_t>(1, format.channels * BytesPerSample(format.format))),
      // Computed in 32 bits, as the stream's rate is everywhere, then used as a real number.
      bytes_per_second_(static_cast<double>(
          static_cast<std::uint32_t>(format.channels * BytesPerSample(format.format) * format.sample_rate))),
      last_delivery_(opened),
      deadline_(opened + kFirstSilenceAfter) {
  partial_.reserve(frame_bytes_);
}

std::optional<AudioItem> CaptureAssembler::OnBytes(Clock::time_point at, std::span<const std::uint8_t> bytes) {
  const std::size_t total = partial_.size() + bytes.size();
  // With 4-byte frames, 3 bytes waiting and 6 arriving, total is 9 and whole 8: 5 new bytes
  // complete the chunk and 1 waits.
  const std::size_t whole = total - total % frame_bytes_;
  // Such a delivery does not put off the silence deadline.
  if (whole == 0) {
    partial_.insert(partial_.end(), bytes.begin(), bytes.end());
    return std::nullopt;
  }
  std::vector<std::uint8_t> chunk;
  chunk.reserve(whole);
  chunk.insert(chunk.end(), partial_.begin(), partial_.end());
  // Cannot go below zero: partial_ is always shorter than one frame.
  const std::size_t taken = whole - partial_.size();
  chunk.insert(chunk.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
  partial_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(taken), bytes.end());

  last_delivery_ = at;
  deadline_ = at + kFirstSilenceAfter;
  AudioItem item = AudioItem::Chunk(std::move(chunk));
  item.captured_at = at;
  return item;
}

std::optional<AudioItem> CaptureAssembler::OnTimer(Clock::time_point now) {
  if (now < deadline_) return std::nullopt;
  deadline_ = now + kSilenceEvery;
  const double elapsed = std::chrono::duration<double>(now - last_delivery_).count();
  // At 192000 bytes per second and 4-byte frames, 3.00001 s gives 576001, cut to 576000.
  auto count = static_cast<std::uint64_t>(bytes_per_second_ * elapsed);
  count -= count % frame_bytes_;
  // last_delivery_ stays put, so this time counts towards the next silence.
  if (count == 0) return std::nullopt;
  last_delivery_ = now;
  AudioItem item = AudioItem::Chunk(std::vector<std::uint8_t>(count, 0));
  item.captured_at = now;
  return item;
}

}  // namespace kelvoran::audio
