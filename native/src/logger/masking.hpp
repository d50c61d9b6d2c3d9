// Masks for secrets that would otherwise reach a log line.
#pragma once

#include <string>
#include <string_view>

namespace kelvoran::logger {

inline constexpr std::string_view kMask = "***";

// Replaces the value of every "token" key in JSON text with "***". Works on
// text that is not valid JSON too: any "token" key followed by a colon has the
// value after it masked (a string to its closing quote, an object or array to
// its matching bracket, anything else to the next , } ] or the end).
std::string MaskTokenValues(std::string_view json_text);

// Replaces the value of every `code` query parameter of a link with "***",
// e.g. kelvoran://exchangeToken/callback?code=***&state=S.
std::string MaskCodeParameter(std::string_view link);

}  // namespace kelvoran::logger
