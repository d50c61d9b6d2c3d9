#include "audio/delay_estimator.hpp"

#include <algorithm>
#include <cmath>

namespace kelvoran::audio {
namespace {

constexpr int kDecimation = 4;
constexpr int kRate = 16000 / kDecimation;
constexpr int kWindow = kRate;  // a second of the microphone
constexpr int kMaxLag = kRate * DelayEstimator::kMaxDelayMs / 1000;
constexpr std::size_t kKeep = kWindow + kMaxLag;
constexpr float kClearMatch = 0.3f;
// Far-end power (per 4 kHz sample) below which it counts as quiet: about -50 dBFS.
constexpr float kQuiet = 100.0f * 100.0f;

void Append(std::vector<float>& to, const std::int16_t* frame) {
  for (int i = 0; i < DelayEstimator::kFrameSamples; i += kDecimation) {
    float sum = 0;
    for (int k = 0; k < kDecimation; ++k) sum += frame[i + k];
    to.push_back(sum / kDecimation);
  }
  if (to.size() > kKeep) to.erase(to.begin(), to.begin() + static_cast<std::ptrdiff_t>(to.size() - kKeep));
}

}  // namespace

void DelayEstimator::Add(const std::int16_t* far, const std::int16_t* near) {
  Append(far_, far);
  Append(near_, near);
  if (++frames_ % 100 == 0 && near_.size() == kKeep) Estimate();
}

void DelayEstimator::Estimate() {
  // near_[kMaxLag + i], i < kWindow, against far_[kMaxLag + i - lag].
  const float* near = near_.data() + kMaxLag;
  double near_energy = 0;
  for (int i = 0; i < kWindow; ++i) near_energy += static_cast<double>(near[i]) * near[i];
  // The far end's energy over each lag's window, kept as a sliding sum.
  double far_energy = 0;
  for (int i = 0; i < kWindow; ++i) far_energy += static_cast<double>(far_[kMaxLag + i]) * far_[kMaxLag + i];
  if (far_energy / kWindow < kQuiet || near_energy <= 0) return;  // nothing played: nothing to match
  float best = 0;
  int best_lag = -1;
  for (int lag = 0; lag <= kMaxLag; ++lag) {
    const float* far = far_.data() + kMaxLag - lag;
    if (lag > 0) {  // the window moved one sample back
      far_energy += static_cast<double>(far[0]) * far[0] -
                    static_cast<double>(far[kWindow]) * far[kWindow];
    }
    if (far_energy <= 0) continue;
    float dot = 0;
    for (int i = 0; i < kWindow; ++i) dot += near[i] * far[i];
    const float r = static_cast<float>(dot / std::sqrt(near_energy * far_energy));
    if (r > best) {
      best = r;
      best_lag = lag;
    }
  }
  if (best_lag < 0 || best < kClearMatch) return;
  found_.push_back(best_lag * 1000 / kRate);
  if (found_.size() > 3) found_.pop_front();
  std::vector<int> sorted(found_.begin(), found_.end());
  std::sort(sorted.begin(), sorted.end());
  delay_ms_ = sorted[sorted.size() / 2];
}

}  // namespace kelvoran::audio
