/*
 * Renders one key=value pair of a log line onto a string the caller owns. AppendPair asks
 * NeedsQuoting about the key and the value and sends what needs it through AppendQuoted. Two
 * tables built at compile time decide byte by byte what may stay bare and what is copied as it is
 * inside quotes; bytes from 0x80 up are decoded as UTF-8 with ICU instead.
 */
#include "logger/logfmt.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

namespace kelvoran::logger {
namespace {

using ByteTable = std::array<bool, 256>;

// Bytes a value may hold and still be written bare.
constexpr ByteTable kBare = [] {
  // Bytes from 0x80 up stay false, so non-ASCII text is quoted; so do the space and '=', which
  // would blur where a pair ends.
  ByteTable t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
  }
  return t;
}();

// Bytes copied as they are inside quotes: printable ASCII but the quote and the backslash.
constexpr ByteTable kPlainInQuotes = [] {
  ByteTable t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintable(UChar32 cp) noexcept {
  if (cp == ' ') return true;
  switch (u_charType(cp)) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char prefix, UChar32 v, int digits) {
  // The two leading characters and at most eight digits fill the ten bytes exactly, so there is no
  // terminator and append is given the length.
  char escape[10] = {'\\', prefix};
  for (int k = 0; k < digits; ++k) escape[2 + k] = kHex[(v >> ((digits - 1 - k) * 4)) & 0xf];
  out.append(escape, static_cast<std::size_t>(2 + digits));
}

}  // namespace

// An empty value gives false and is written as nothing after the '='; AppendPair tests for an
// empty key itself.
bool NeedsQuoting(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if (!kBare[c]) return true;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view value) {
  out += '"';
  const auto* s = reinterpret_cast<const uint8_t*>(value.data());
  const auto n = static_cast<int32_t>(value.size());
  int32_t i = 0;
  out.reserve(out.size() + value.size() + 2);
  while (i < n) {
    // A run of printable ASCII that needs no escape is copied in one piece.
    int32_t run = i;
    while (run < n && kPlainInQuotes[s[run]]) ++run;
    if (run > i) {
      out.append(value.data() + i, static_cast<std::size_t>(run - i));
      i = run;
      continue;
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7f) {
        AppendHexEscape(out, 'x', c, 2);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    const int32_t start = i;
    UChar32 cp;
    // U8_NEXT moves i past the character, or past the bad sequence with cp negative, so the loop
    // advances either way.
    U8_NEXT(s, i, n, cp);
    if (cp < 0) {
      // Not UTF-8: escape each byte of the bad sequence.
      for (int32_t j = start; j < i; ++j) AppendHexEscape(out, 'x', s[j], 2);
    } else if (IsPrintable(cp)) {
      out.append(value.data() + start, static_cast<std::size_t>(i - start));
    } else if (cp < 0x10000) {
      AppendHexEscape(out, 'u', cp, 4);
    } else {
      AppendHexEscape(out, 'U', cp, 8);
    }
  }
  out += '"';
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  if (key.empty() || NeedsQuoting(key)) {
    AppendQuoted(out, key);
  } else {
    out.append(key);
  }
  out += '=';
  if (NeedsQuoting(value)) {
    AppendQuoted(out, value);
  } else {
    out.append(value);
  }
}

}  // namespace kelvoran::logger
