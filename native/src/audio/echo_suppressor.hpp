// EchoSuppressor: takes out of the microphone what the speakers played, 10 ms
// at a time (160 samples of 16 kHz mono), as Debian's WebRTC audio processing
// does it: echo cancellation (with its extended filter), noise suppression and
// a high-pass filter; never gain control, which would change how loud the
// user's own voice is. Both streams are fed in step: each microphone frame
// after the loudspeaker frame of the same moment, with the delay between the
// two (how much later the speakers' sound reaches the microphone than the
// loudspeaker frame was fed). Calls come from one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "core/result.hpp"

namespace kelvoran::audio {

class EchoSuppressor {
 public:
  static constexpr int kFrameSamples = 160;  // 10 ms at 16 kHz

  virtual ~EchoSuppressor() = default;
  // What the speakers played in the next 10 ms (their loopback).
  virtual void Far(const std::int16_t* frame) = 0;
  // The microphone's next 10 ms, processed in place.
  virtual void Near(std::int16_t* frame, int delay_ms) = 0;
};

Result<std::unique_ptr<EchoSuppressor>> NewWebRtcEchoSuppressor();

}  // namespace kelvoran::audio
