// Bytes from the system's cryptographic random source.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/result.hpp"

namespace kelvoran::platform {

// Fills `out` completely, or fails (the source is unavailable) and leaves it unspecified.
Status RandomBytes(std::span<std::uint8_t> out);

// `n` random bytes as 2n lowercase hexadecimal digits.
Result<std::string> RandomHex(std::size_t n);

}  // namespace kelvoran::platform
