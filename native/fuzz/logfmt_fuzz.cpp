// libFuzzer target: the log line's body. Whatever bytes a message, a key or a
// value holds (spaces, quotes, backslashes, control characters, text that is
// not UTF-8), the rendered body is one line of printable text, and reading it
// back with a plain logfmt reader gives every pair exactly as it was given:
// level, msg, then the fields sorted by key.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/kelvoran_logger.hpp"
#include "utf8.hpp"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::optional<std::uint32_t> Hex(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;  // the writer uses lowercase digits only
    }
  }
  return v;
}

// Valid UTF-8 without a control character or a Unicode line or paragraph
// separator: one line for any reader, nothing that moves a terminal's cursor.
bool OneLineOfText(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t n = kelvoran::fuzz::Utf8SequenceAt(s, i, cp);
    if (n == 0) return false;
    if (cp <= 0x9f || cp == 0x2028 || cp == 0x2029) return false;  // C1 controls, separators
    i += n;
  }
  return true;
}

bool IsBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// One token at `pos`: a run of bare characters, or a double-quoted string with
// the writer's escapes. A quoted string holds no raw control character.
std::optional<std::string> ReadToken(std::string_view line, std::size_t& pos) {
  const std::size_t from = pos;
  if (pos >= line.size() || line[pos] != '"') {
    while (pos < line.size() && IsBare(static_cast<unsigned char>(line[pos]))) ++pos;
    return std::string(line.substr(from, pos - from));
  }
  std::string out;
  ++pos;
  for (;;) {
    const std::size_t run = pos;  // plain text up to the next quote, backslash or control character
    while (pos < line.size()) {
      const auto c = static_cast<unsigned char>(line[pos]);
      if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) break;
      ++pos;
    }
    out.append(line.substr(run, pos - run));
    if (pos >= line.size()) return std::nullopt;  // unterminated
    const auto c = static_cast<unsigned char>(line[pos++]);
    if (c == '"') return out;
    if (c != '\\' || pos >= line.size()) return std::nullopt;
    const char e = line[pos++];
    std::size_t digits = 0;
    switch (e) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (line.size() - pos < digits) return std::nullopt;
    const auto v = Hex(line.substr(pos, digits));
    pos += digits;
    if (!v) return std::nullopt;
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      if (*v > 0x10ffff || (*v >= 0xd800 && *v <= 0xdfff)) return std::nullopt;
      AppendUtf8(out, *v);
    }
  }
}

// key=value pairs separated by single spaces, nothing else.
std::optional<Pairs> ReadLine(std::string_view line, std::size_t expected_pairs) {
  Pairs pairs;
  pairs.reserve(expected_pairs);
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (!pairs.empty()) {
      if (line[pos] != ' ') return std::nullopt;
      ++pos;
    }
    auto key = ReadToken(line, pos);
    if (!key || pos >= line.size() || line[pos] != '=') return std::nullopt;
    ++pos;
    auto value = ReadToken(line, pos);
    if (!value) return std::nullopt;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvoran::logger;
  FuzzedDataProvider in(data, size);
  const auto level = static_cast<Level>(in.ConsumeIntegralInRange<int>(0, static_cast<int>(Level::kFatal)));
  const std::string message = in.ConsumeRandomLengthString();
  Fields fields;
  while (in.remaining_bytes() > 0) {
    std::string key = in.ConsumeRandomLengthString();
    fields.insert_or_assign(std::move(key), FieldValue(in.ConsumeRandomLengthString()));
  }

  const std::string body = KelvoranLogger::RenderBody(level, message, fields);
  if (!OneLineOfText(body)) __builtin_trap();
  Pairs expected;
  expected.reserve(fields.size() + 2);
  expected.emplace_back("level", LevelName(level));
  expected.emplace_back("msg", message);
  for (const auto& [key, value] : fields) expected.emplace_back(key, value.text);
  const auto read = ReadLine(body, expected.size());
  if (!read || *read != expected) __builtin_trap();

  return 0;
}
