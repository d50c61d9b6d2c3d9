// CaptureFormat: the PCM format a capture stream delivers and a recording keeps.
#pragma once

#include <cstdint>

namespace kelvoran::audio {

// Sample format codes.
enum SampleFormatCode : std::uint32_t {
  kFormatUnknown = 0,
  kFormatU8 = 1,
  kFormatS16 = 2,
  kFormatS24 = 3,
  kFormatS32 = 4,
  kFormatF32 = 5,
};

struct CaptureFormat {
  std::uint32_t format = kFormatS16;
  std::uint32_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::uint32_t flags = 0;

  bool operator==(const CaptureFormat&) const = default;
};

// Signed 16-bit, mono, 16000 Hz: what every recognition session uses (32000 bytes a second).
inline constexpr CaptureFormat kSessionFormat{kFormatS16, 1, 16000, 0};

// Bytes of one sample of a format code; 0 for an unknown code.
constexpr std::uint32_t BytesPerSample(std::uint32_t format) {
  switch (format) {
    case kFormatU8: return 1;
    case kFormatS16: return 2;
    case kFormatS24: return 3;
    case kFormatS32: return 4;
    case kFormatF32: return 4;
    default: return 0;
  }
}

// The signed 16-bit little-endian sample at `p` (a session's PCM).
constexpr std::int16_t S16Sample(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0]) | static_cast<std::uint16_t>(p[1] << 8));
}

}  // namespace kelvoran::audio
