#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelvoran::audio {

// The level in dBFS of `samples` 16-bit samples whose squares sum to
// `sum_of_squares`; -90 for digital silence.
double Dbfs(double sum_of_squares, std::size_t samples);

// Tells, 10 ms at a time, whether a stream has gone quiet: sound well above
// the room's own noise ends the quiet at once, and 100 ms without it begins
// the quiet again. The room's noise is the level of the quietest 10 ms of the
// last two seconds (taken as digital silence for the first quarter second,
// before there is any, and as -40 dBFS at most, so that a phrase longer than
// the window is still sound); below -50 dBFS nothing counts as sound.
class QuietDetector {
 public:
  static constexpr std::size_t kFrameSamples = 160;  // 10 ms at 16 kHz
  static constexpr int kQuietAfterMs = 100;
  static constexpr double kFloorDbfs = -50;
  static constexpr double kAboveNoiseDb = 15;

  // One frame of 16-bit samples; the new state when it changed.
  std::optional<bool> Add(const std::int16_t* frame);
  bool Quiet() const { return quiet_; }

 private:
  static constexpr int kBlockFrames = 20;  // the noise is kept as the quietest frame of each 200 ms
  static constexpr int kWarmUpFrames = 25;

  double Noise() const;

  bool quiet_ = true;
  int quiet_frames_ = 0;
  long frames_ = 0;
  std::array<double, 10> blocks_{};  // the quietest frame of each of the last ten blocks
  std::size_t blocks_kept_ = 0;
  std::size_t next_block_ = 0;
  double block_min_ = 0;
  int in_block_ = 0;
};

}  // namespace kelvoran::audio
