// A provider without devices whose streams deliver nothing until they are
// stopped: for tests and benchmarks of what consumes sessions, where no sound
// server may be reached.
#pragma once

#include "audio/audio_provider.hpp"

namespace kelvoran::testing {

class QuietProvider final : public audio::AudioProvider {
 public:
  Result<std::vector<audio::DeviceDispInfo>> GetAllInputDevices() override { return std::vector<audio::DeviceDispInfo>{}; }
  Result<std::vector<audio::DeviceDispInfo>> GetAllLoopbackDevices() override { return std::vector<audio::DeviceDispInfo>{}; }
  std::shared_ptr<audio::CaptureStream> GetAudioObservable(std::stop_token, const std::string&, audio::CaptureFormat,
                                                          audio::CaptureOptions = {}) override {
    return std::make_shared<audio::CaptureStream>(std::make_shared<audio::AudioQueue>(1));
  }
  Result<audio::DeviceDispInfo> GetDefaultInputDevice() override { return Error(audio::kDefaultDeviceNotFound); }
  Result<audio::DeviceDispInfo> GetDefaultLoopbackDevice() override { return Error(audio::kDefaultDeviceNotFound); }
  Result<audio::DeviceDispInfo> GetDeviceByID(std::uint32_t, const std::string&) override { return Error(audio::kDeviceNotFound); }
  Result<std::vector<audio::CaptureFormat>> GetDeviceDataFormats(std::uint32_t, const std::string&) override {
    return Error(audio::kDeviceNotFound);
  }
};

}  // namespace kelvoran::testing
