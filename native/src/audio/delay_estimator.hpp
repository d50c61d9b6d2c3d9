// DelayEstimator: how much later the speakers' sound shows in the microphone
// than in the loopback, from the two streams as they are fed to the echo
// suppressor in step, 10 ms at a time. Once a second, while the far end plays
// loud enough, the microphone's last second is matched against the loopback
// at every delay up to 400 ms (both at 4 kHz, each group of four samples
// averaged); a clear match (a normalised correlation of at least 0.3) counts,
// and the answer is the median of the last three.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace kelvoran::audio {

class DelayEstimator {
 public:
  static constexpr int kMaxDelayMs = 400;
  static constexpr int kFrameSamples = 160;  // 10 ms at 16 kHz

  // One 10 ms frame of each stream, at the same step.
  void Add(const std::int16_t* far, const std::int16_t* near);
  // The delay found so far; none until the far end has been heard in the microphone.
  std::optional<int> DelayMs() const { return delay_ms_; }

 private:
  void Estimate();

  std::vector<float> far_, near_;  // 4 kHz, the newest at the end
  int frames_ = 0;
  std::deque<int> found_;  // the latest estimates, in ms
  std::optional<int> delay_ms_;
};

}  // namespace kelvoran::audio
