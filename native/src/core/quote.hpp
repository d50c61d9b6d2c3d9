// A text in double quotes with its quotes and backslashes escaped, as error
// messages show names and paths ("ошибка создания файла \"/x.wav\": …").
#pragma once

#include <string>
#include <string_view>

namespace kelvoran {

inline std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace kelvoran
