/*
 * Fills buffers with random bytes from the kernel's getrandom and can give them as lowercase hex
 * text.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace kelvoran::platform {

Status RandomBytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // The kernel may fill only part of the buffer, so each call goes on after the bytes already
    // there.
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("random bytes: ", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> RandomHex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  if (auto s = RandomBytes(bytes); !s.ok()) return s.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (const std::uint8_t b : bytes) {
    // High half first: 0x3f becomes "3f", so n bytes give 2n characters.
    hex += kHex[b >> 4];
    hex += kHex[b & 0xf];
  }
  return hex;
}

}  // namespace kelvoran::platform
