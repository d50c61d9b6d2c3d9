// AudioProvider: the program's only access to sound devices.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "audio/capture_format.hpp"
#include "audio/capture_stream.hpp"
#include "audio/device_info.hpp"
#include "core/result.hpp"

namespace kelvoran::audio {

// How a capture stream keeps to its device.
struct CaptureOptions {
  // The stream captures the system's default device of its kind (the input, or
  // the output's loopback) and moves to the new default when it changes (a
  // headset plugged in), instead of keeping to the device it was opened with.
  bool follow_default = false;
};

// The lifetime of a device watch: it ends when this is destroyed.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
};

class AudioProvider {
 public:
  virtual ~AudioProvider() = default;

  // Capture devices (microphones and other inputs), type 2.
  virtual Result<std::vector<DeviceDispInfo>> GetAllInputDevices() = 0;
  // Playback devices whose mix can be captured, type 4.
  virtual Result<std::vector<DeviceDispInfo>> GetAllLoopbackDevices() = 0;
  // Opens a device as a capture stream in `format`. Never fails on the spot: a
  // failure to open the device arrives as one error item, then the stream
  // completes. A device that goes away later does not end the stream: its news
  // arrives (gone, back) and silence fills the gap until it is back. Cancelling
  // `token` stops the capture.
  virtual std::shared_ptr<CaptureStream> GetAudioObservable(std::stop_token token, const std::string& id,
                                                            CaptureFormat format, CaptureOptions options = {}) = 0;
  // Calls `changed` (on a worker, from any thread) soon after the devices
  // change (one came, one went, a new default), until the watch is destroyed.
  virtual Result<std::unique_ptr<DeviceWatch>> WatchDevices(std::function<void()> changed) {
    (void)changed;
    return Error("device changes cannot be watched");
  }
  virtual Result<DeviceDispInfo> GetDefaultInputDevice() = 0;
  virtual Result<DeviceDispInfo> GetDefaultLoopbackDevice() = 0;
  virtual Result<DeviceDispInfo> GetDeviceByID(std::uint32_t type, const std::string& id) = 0;
  // The device's native formats.
  virtual Result<std::vector<CaptureFormat>> GetDeviceDataFormats(std::uint32_t type, const std::string& id) = 0;
};

// Error texts shared by every provider.
inline constexpr const char* kDeviceNotFound = "устройство не найдено";
inline constexpr const char* kDefaultDeviceNotFound = "устройство по умолчанию не найдено";

}  // namespace kelvoran::audio
