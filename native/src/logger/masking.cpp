/*
 * Copies text to a new string in one pass from left to right, putting kMask in place of secret
 * values. MaskSecrets goes from string to string, finds the end of a value with SkipValue and
 * hands an "env" object to MaskMembers. The helpers take an index and return the one to go on
 * from, which is the text's end when the input breaks off. MaskCodeParameter works on links and
 * looks at separators instead of JSON.
 */
#include "logger/masking.hpp"

#include <algorithm>
#include <cctype>

namespace kelvoran::logger {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the JSON string that starts at s[i] == '"' (or s.size() when unterminated).
std::size_t SkipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    // The character after a backslash is jumped over, so in "a\"b" the middle quote does not end
    // the string.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Index just past the JSON value that starts at s[i].
std::size_t SkipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Both bracket kinds share one count, and strings are skipped whole so that brackets inside
    // them do not change it: in {"a":"}"} the depth falls to 0 at the last brace.
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
  return i;
}

}  // namespace

namespace {

void AppendMask(std::string& out) {
  out += '"';
  out.append(kMask);
  out += '"';
}

// The members of the object that starts at s[i] == '{', each value masked; the index past it.
std::size_t MaskMembers(std::string_view s, std::size_t i, std::string& out) {
  out += s[i++];
  while (i < s.size()) {
    const char c = s[i];
    // SkipValue passes over nested objects after their colon, so a brace met here closes this
    // object.
    if (c == '}') {
      out += c;
      return i + 1;
    }
    if (c == '"') {  // a name, kept
      const std::size_t end = SkipString(s, i);
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == ':') {
      out += c;
      ++i;
      while (i < s.size() && IsSpace(s[i])) out += s[i++];
      const std::size_t value_end = SkipValue(s, i);
      if (value_end > i) AppendMask(out);
      i = value_end;
      continue;
    }
    out += c;
    ++i;
  }
  return i;
}

}  // namespace

std::string MaskSecrets(std::string_view s) {
  constexpr std::string_view kToken = "\"token\"", kEnv = "\"env\"";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {  // up to the next string, copied in one piece
      const std::size_t next = std::min(s.find('"', i), s.size());
      out.append(s.substr(i, next - i));
      i = next;
      continue;
    }
    const std::size_t end = SkipString(s, i);
    const std::string_view str = s.substr(i, end - i);
    out.append(str);
    i = end;
    if (str != kToken && str != kEnv) continue;
    // j looks ahead while i stays just after the key, so if no colon turns up the blanks are still
    // copied by the next round.
    std::size_t j = i;
    while (j < s.size() && IsSpace(s[j])) ++j;
    if (j >= s.size() || s[j] != ':') continue;  // the word as a value, not a key
    ++j;
    while (j < s.size() && IsSpace(s[j])) ++j;
    out.append(s.substr(i, j - i));
    if (str == kEnv && j < s.size() && s[j] == '{') {
      i = MaskMembers(s, j, out);
      continue;
    }
    const std::size_t value_end = SkipValue(s, j);
    // No mask is written when no value follows, as in "token":} where SkipValue returns the index
    // it was given.
    if (value_end > j) AppendMask(out);
    i = value_end;
  }
  return out;
}

std::string MaskCodeParameter(std::string_view link) {
  std::string out;
  out.reserve(link.size());
  const std::size_t query = link.find('?');
  if (query == std::string_view::npos) return std::string(link);
  out.append(link.substr(0, query));
  std::size_t i = query;
  while (i < link.size()) {
    const char sep = link[i];
    out += sep;
    ++i;
    // With ?code=ab&state=S the match after '?' writes code=***, the loop below passes over ab and
    // stops at '&', which opens the next round. A name such as zipcode does not match, as code=
    // must follow the separator directly.
    if ((sep == '?' || sep == '&' || sep == ';') && link.substr(i, 5) == "code=") {
      out.append("code=");
      out.append(kMask);
      i += 5;
      while (i < link.size() && link[i] != '&' && link[i] != ';' && link[i] != '#' && link[i] != '?') ++i;
    }
    while (i < link.size() && link[i] != '&' && link[i] != ';' && link[i] != '?') out += link[i++];
  }
  return out;
}

}  // namespace kelvoran::logger
