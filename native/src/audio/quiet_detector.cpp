/*
 * Records each frame's level in a rolling set of block minimums, then judges the frame against the
 * noise drawn from that set, so a frame counts towards its own noise estimate. State carries over
 * between calls, so frames must come in stream order.
 */
#include "audio/quiet_detector.hpp"

#include <algorithm>
#include <cmath>

namespace kelvoran::audio {
namespace {

constexpr int kQuietFrames = QuietDetector::kQuietAfterMs / 10;
constexpr double kSilenceDbfs = -90;
constexpr double kNoisiestRoomDbfs = -40;

}  // namespace

double Dbfs(double sum_of_squares, std::size_t samples) {
  const double rms = std::sqrt(sum_of_squares / static_cast<double>(samples));
  // An rms below 1 skips the logarithm, which is minus infinity at zero; an rms of 3276.8 gives
  // -20.
  return rms < 1 ? kSilenceDbfs : std::max(kSilenceDbfs, 20 * std::log10(rms / 32768.0));
}

double QuietDetector::Noise() const {
  if (frames_ < kWarmUpFrames) return kSilenceDbfs;
  // A block that has just closed is already in blocks_, so the search then starts from 0, the top
  // of the scale.
  double noise = in_block_ > 0 ? block_min_ : 0;
  for (std::size_t i = 0; i < blocks_kept_; ++i) noise = std::min(noise, blocks_[i]);
  // A room louder than this is taken for one at this level: speech over it still counts as sound.
  return std::min(noise, kNoisiestRoomDbfs);
}

std::optional<bool> QuietDetector::Add(const std::int16_t* frame) {
  double sum = 0;
  for (std::size_t i = 0; i < kFrameSamples; ++i) sum += static_cast<double>(frame[i]) * frame[i];
  const double db = Dbfs(sum, kFrameSamples);

  block_min_ = in_block_ == 0 ? db : std::min(block_min_, db);
  ++frames_;
  if (++in_block_ == kBlockFrames) {
    blocks_[next_block_] = block_min_;
    next_block_ = (next_block_ + 1) % blocks_.size();
    blocks_kept_ = std::min(blocks_kept_ + 1, blocks_.size());
    in_block_ = 0;
  }

  // Noise at -60 puts the threshold at -45; at -90 the sum is -75, so the floor of -50 decides.
  const bool sound = db > std::max(kFloorDbfs, Noise() + kAboveNoiseDb);
  if (sound) {
    quiet_frames_ = 0;
    if (!quiet_) return std::nullopt;
    quiet_ = false;
    return false;
  }
  // Sound resets the count, so only ten frames in a row without it report quiet.
  if (quiet_ || ++quiet_frames_ < kQuietFrames) return std::nullopt;
  quiet_ = true;
  return true;
}

}  // namespace kelvoran::audio
