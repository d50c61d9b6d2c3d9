// Base64 (RFC 4648, standard alphabet, with padding): how bytes cross the
// bridge, which carries JSON text only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvoran::network {

std::string Base64Encode(std::string_view bytes);

// The bytes, or nothing when `text` is not padded base64 of the standard alphabet.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace kelvoran::network
