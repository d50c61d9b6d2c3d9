// The AudioProvider of the system's sound server (platform/sound_server.hpp).
// Input devices (type 2) are the server's sources that are not monitors;
// loopback devices (type 4) are its sinks, captured through their monitor
// sources. A device id is the lowercase hex of the server's name for the
// device; its display name is the description; the default flags are the
// server's. An enumeration that takes longer than 3 s fails.
//
// Every device operation opens a connection of its own and releases it on
// every way out: one per enumeration, one per format query, one per capture
// stream for the stream's whole life.
//
// A capture stream's device callback only copies into a ring and wakes the
// stream's feed worker (audio/capture_feed.hpp), so a consumer that stops
// reading costs the stream its oldest audio, never the sound server its thread.
// Cancelling the token ends the capture without waiting for it; the stream's
// workers are joined when the last holder of the stream lets go.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "audio/audio_provider.hpp"
#include "platform/sound_server.hpp"

namespace kelvoran::audio {

class SoundServerAudioProvider final : public AudioProvider {
 public:
  using Connector = std::function<Result<std::unique_ptr<platform::SoundServer>>(std::stop_token stop)>;

  // `connect` opens a connection to the server (tests give a server of their own).
  explicit SoundServerAudioProvider(Connector connect = &platform::ConnectSoundServer);

  Result<std::vector<DeviceDispInfo>> GetAllInputDevices() override;
  Result<std::vector<DeviceDispInfo>> GetAllLoopbackDevices() override;
  std::shared_ptr<CaptureStream> GetAudioObservable(std::stop_token token, const std::string& id,
                                                    CaptureFormat format, CaptureOptions options = {}) override;
  Result<std::unique_ptr<DeviceWatch>> WatchDevices(std::function<void()> changed) override;
  Result<DeviceDispInfo> GetDefaultInputDevice() override;
  Result<DeviceDispInfo> GetDefaultLoopbackDevice() override;
  Result<DeviceDispInfo> GetDeviceByID(std::uint32_t type, const std::string& id) override;
  Result<std::vector<CaptureFormat>> GetDeviceDataFormats(std::uint32_t type, const std::string& id) override;

 private:
  Result<std::vector<DeviceDispInfo>> GetDevices(std::uint32_t type);

  Connector connect_;
};

}  // namespace kelvoran::audio
