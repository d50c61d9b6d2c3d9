// The fuzz targets' own strict UTF-8 reading: one multi-byte sequence at a
// time, overlong forms, surrogates and code points past U+10FFFF refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvoran::fuzz {

// The length of the multi-byte sequence that starts at s[i], its code point in
// `cp`; 0 when it is not one well-formed sequence.
inline std::size_t Utf8SequenceAt(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t min = 0;
  if ((c & 0xe0) == 0xc0) {
    n = 1, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 2, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i <= n) return 0;
  for (std::size_t k = 1; k <= n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n + 1;
}

}  // namespace kelvoran::fuzz
