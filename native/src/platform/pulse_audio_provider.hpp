// The AudioProvider of Linux, over PulseAudio (or PipeWire's pulse server).
// Input devices are the sources that are not monitors; loopback devices are the
// sinks, captured through their monitor sources. A device id is the lowercase
// hex of the Pulse name's bytes; its display name is the description.
//
// A capture stream's device callback only copies into a ring and wakes the
// stream's feed worker (audio/capture_feed.hpp), so a consumer that stops
// reading costs the stream its oldest audio, never the sound server its thread.
// Cancelling the token ends the capture without waiting for it; the stream's
// workers are joined when the last holder of the stream lets go.
#pragma once

#include "audio/audio_provider.hpp"

namespace kelvoran::platform {

class PulseAudioProvider final : public audio::AudioProvider {
 public:
  Result<std::vector<audio::DeviceDispInfo>> GetAllInputDevices() override;
  Result<std::vector<audio::DeviceDispInfo>> GetAllLoopbackDevices() override;
  std::shared_ptr<audio::CaptureStream> GetAudioObservable(std::stop_token token, const std::string& id,
                                                           audio::CaptureFormat format) override;
  Result<audio::DeviceDispInfo> GetDefaultInputDevice() override;
  Result<audio::DeviceDispInfo> GetDefaultLoopbackDevice() override;
  Result<audio::DeviceDispInfo> GetDeviceByID(std::uint32_t type, const std::string& id) override;
  Result<std::vector<audio::CaptureFormat>> GetDeviceDataFormats(std::uint32_t type, const std::string& id) override;
};

}  // namespace kelvoran::platform
