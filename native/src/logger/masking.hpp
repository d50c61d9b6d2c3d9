// Masks for secrets that would otherwise reach a log line.
#pragma once

#include <string>
#include <string_view>

namespace kelvoran::logger {

inline constexpr std::string_view kMask = "***";

// Masks the secrets in JSON text: the value of every "token" key becomes "***",
// and so does each value of an "env" object (a tool server's environment), whose
// variable names stay readable. Works on text that is not valid JSON too: any
// such key followed by a colon has the value after it masked (a string to its
// closing quote, an object or array to its matching bracket, anything else to
// the next , } ] or the end); an "env" that is not an object is masked whole.
std::string MaskSecrets(std::string_view json_text);

// Replaces the value of every `code` query parameter of a link with "***",
// e.g. kelvoran://exchangeToken/callback?code=***&state=S.
std::string MaskCodeParameter(std::string_view link);

}  // namespace kelvoran::logger
