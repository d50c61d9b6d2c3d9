// The microphone's capture stream with the speakers' echo taken out: a new
// capture stream that carries the microphone's audio after an EchoSuppressor,
// with the loopback (what the speakers play) as its reference. The loopback is
// never altered. Both inputs are taken 10 ms at a time in step: each
// microphone frame after the loopback frame that arrived with it (the loopback
// waits 20 ms in a small buffer, so that a microphone chunk that comes a
// little early still finds its reference; when the buffer runs dry the
// reference is silence, and when it grows past 80 ms it is brought back to
// 20). The delay between the two is estimated from the streams themselves as
// they go (DelayEstimator) and handed to the suppressor a little below the
// estimate, as it wants.
//
// The microphone's errors pass through; its news (gone, back) stay with its
// own stream. The inputs are subscribed to at once: their caller connects them
// once it has set its own listeners. The workers end when the returned stream
// goes away or the microphone's stream ends.
#pragma once

#include <functional>
#include <memory>

#include "audio/capture_stream.hpp"
#include "audio/echo_suppressor.hpp"

namespace kelvoran::audio {

// What the suppression did, for logs and tests.
struct EchoStats {
  long frames = 0;
  int delay_ms = 0;  // the delay handed to the suppressor last
  bool delay_found = false;
  long trimmed = 0;  // times the reference had waited too long and was cut back
  long ran_dry = 0;  // times the reference was late and silence stood in for it
};

std::shared_ptr<CaptureStream> CancelEcho(std::shared_ptr<CaptureStream> microphone, std::shared_ptr<CaptureStream> loopback,
                                          std::unique_ptr<EchoSuppressor> suppressor,
                                          std::function<void(const EchoStats&)> on_stats = {});

}  // namespace kelvoran::audio
