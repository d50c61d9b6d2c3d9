// DeviceDispInfo: one audio device as the user interface sees it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvoran::audio {

// Device type codes.
enum DeviceTypeCode : std::uint32_t {
  kDevicePlayback = 1,
  kDeviceCapture = 2,
  kDeviceDuplex = 3,
  kDeviceLoopback = 4,
};

struct DeviceDispInfo {
  std::uint32_t Type = 0;
  std::string ID;
  std::string Name;
  bool IsDefault = false;

  bool operator==(const DeviceDispInfo&) const = default;
};

// The id of a device: its identifier bytes without the trailing zero bytes (at
// least one byte kept), each written as two lowercase hexadecimal digits.
std::string DeviceIdFromBytes(std::string_view identifier);

}  // namespace kelvoran::audio
