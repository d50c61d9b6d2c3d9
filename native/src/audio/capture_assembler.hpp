// CaptureAssembler: turns what a device delivers into the items of a capture
// stream, and fills the time it stays quiet with silence.
//
// Device bytes are passed on in whole frames; the bytes of an incomplete frame
// wait for the next delivery. While the device delivers, no silence is made.
// When it falls quiet, the first silence comes 3 s after its last delivery and
// covers the whole gap; then 1 s of silence follows every second until the
// device delivers again, which restarts the 3 s. A silence length is the
// stream's bytes per second times the elapsed time, truncated and rounded down
// to whole frames; a length of 0 gives no item.
//
// The class keeps no clock of its own: every call says what time it is, and
// Deadline says when OnTimer next has something to do. One thread uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/capture_format.hpp"
#include "audio/capture_stream.hpp"

namespace kelvoran::audio {

class CaptureAssembler {
 public:
  using Clock = std::chrono::steady_clock;

  // The device counts as having delivered at `opened`.
  CaptureAssembler(CaptureFormat format, Clock::time_point opened);

  // The device delivered `bytes` at `at`: a chunk of the frames now complete,
  // stamped `at`, or nothing when no frame completed.
  std::optional<AudioItem> OnBytes(Clock::time_point at, std::span<const std::uint8_t> bytes);
  // The silence due at `now`, if any; stamped `now`.
  std::optional<AudioItem> OnTimer(Clock::time_point now);
  // The earliest time at which OnTimer may give silence.
  Clock::time_point Deadline() const noexcept { return deadline_; }

  std::uint32_t FrameBytes() const noexcept { return frame_bytes_; }

 private:
  const std::uint32_t frame_bytes_;
  const double bytes_per_second_;
  std::vector<std::uint8_t> partial_;  // an incomplete frame's bytes
  Clock::time_point last_delivery_;
  Clock::time_point deadline_;
};

}  // namespace kelvoran::audio
