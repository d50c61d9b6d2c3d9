/*
 * Removes the echo of played sound from captured speech with WebRTC's audio processing, along with
 * noise and low frequencies. The factory sets up one processor and hands it to the suppressor,
 * which owns it from then on. Far feeds it the played audio as the reference, and Near cleans
 * captured audio in place. Both copy through one frame buffer, so their calls must not overlap.
 */
#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cstring>

#include "audio/echo_suppressor.hpp"

namespace kelvoran::audio {
namespace {

constexpr int kRate = 16000;
// The library takes no delay above this (it clamps and complains).
constexpr int kMaxDelayMs = 500;

class WebRtcEchoSuppressor final : public EchoSuppressor {
 public:
  explicit WebRtcEchoSuppressor(webrtc::AudioProcessing* apm) : apm_(apm) {
    frame_.sample_rate_hz_ = kRate;
    frame_.num_channels_ = 1;
    frame_.samples_per_channel_ = kFrameSamples;
  }

  void Far(const std::int16_t* frame) override {
    std::memcpy(frame_.data_, frame, kFrameSamples * sizeof(std::int16_t));
    apm_->ProcessReverseStream(&frame_);
  }

  void Near(std::int16_t* frame, int delay_ms) override {
    std::memcpy(frame_.data_, frame, kFrameSamples * sizeof(std::int16_t));
    // The echo canceller needs the delay set anew before each ProcessStream, which fails without
    // it; -20 becomes 0 and 700 becomes 500.
    apm_->set_stream_delay_ms(std::clamp(delay_ms, 0, kMaxDelayMs));
    // On an error the caller's samples stay as captured.
    if (apm_->ProcessStream(&frame_) == webrtc::AudioProcessing::kNoError) {
      std::memcpy(frame, frame_.data_, kFrameSamples * sizeof(std::int16_t));
    }
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::AudioFrame frame_;
};

}  // namespace

Result<std::unique_ptr<EchoSuppressor>> NewWebRtcEchoSuppressor() {
  webrtc::Config config;
  // The config takes ownership of the options passed to it.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  // On by default in the library, and it would drive the level of the voice.
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create(config);
  if (apm == nullptr) return Error("echo suppression cannot start");
  if (apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression) != 0 ||
      apm->echo_cancellation()->Enable(true) != 0 ||
      apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate) != 0 ||
      apm->noise_suppression()->Enable(true) != 0 || apm->high_pass_filter()->Enable(true) != 0 ||
      apm->gain_control()->Enable(false) != 0) {
    // No smart pointer holds the processor yet, so this path frees it.
    delete apm;
    return Error("echo suppression cannot be set up");
  }
  return std::unique_ptr<EchoSuppressor>(new WebRtcEchoSuppressor(apm));
}

}  // namespace kelvoran::audio
