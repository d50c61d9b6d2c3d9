/*
 * Turns a device's raw identifier bytes into a hexadecimal id: the bytes 0x1A 0x00 0x00 give "1a",
 * and an empty identifier gives "00".
 */
#include "audio/device_info.hpp"

namespace kelvoran::audio {

std::string DeviceIdFromBytes(std::string_view identifier) {
  std::size_t n = identifier.size();
  while (n > 1 && identifier[n - 1] == '\0') --n;
  if (n == 0) n = 1;  // an empty identifier counts as one zero byte
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = i < identifier.size() ? static_cast<unsigned char>(identifier[i]) : 0;
    id += kHex[b >> 4];
    id += kHex[b & 0xf];
  }
  return id;
}

}  // namespace kelvoran::audio
