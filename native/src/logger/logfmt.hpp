// logfmt rendering: key=value pairs, values bare when they hold only ASCII
// letters, digits and - . / @ ^ _ + and quoted otherwise.
#pragma once

#include <string>
#include <string_view>

namespace kelvoran::logger {

// True when `value` must be written in double quotes.
bool NeedsQuoting(std::string_view value) noexcept;

// Appends `value` in double quotes with backslash escapes for quotes,
// backslashes and non-printable characters; printable non-ASCII text
// (Cyrillic, for one) stays as it is, bytes that are not UTF-8 become \xNN.
void AppendQuoted(std::string& out, std::string_view value);

// Appends key=value, quoting the value when needed, and the key too when it
// is empty or needs quoting, so that every pair reads back as it was given.
void AppendPair(std::string& out, std::string_view key, std::string_view value);

}  // namespace kelvoran::logger
