/*
 * Turns raw HTTP text into values, and values into answers. Query strings and form bodies are cut
 * into pairs before each part is percent-decoded, and an Authorization header passes a scheme
 * check before its credentials are decoded or its token is returned. Credentials that do not fit
 * give an empty optional, while a malformed percent escape is kept as written. The functions share
 * no mutable state; the answer builders fill in a Response and leave the sending to the server.
 */
#include "http_util.hpp"

#include <unicode/unistr.h>

#include "deployment_config.hpp"

namespace kelvoran::service {

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    // Bytes above 127 pass unchanged, so UTF-8 text stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Needs two characters after the '%': in "%41", i + 2 is 2, below the size 3, and 4 * 16 + 1 =
    // 65 gives 'A'; "%4" stays as it is.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Works byte by byte, so a character outside ASCII becomes several escapes: "é" in UTF-8
      // comes out as "%C3%A9".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Decoding after the cuts keeps an escaped '&' or '=' inside its field. "a=1&&b" gives (a, 1) and
// (b, empty); repeated keys are kept, in order.
Fields ParseForm(std::string_view text) {
  Fields fields;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const auto pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(PercentDecode(pair, true), std::string{});
    } else {
      fields.emplace_back(PercentDecode(pair.substr(0, eq), true), PercentDecode(pair.substr(eq + 1), true));
    }
  }
  return fields;
}

std::optional<std::string> FieldValue(const Fields& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {
// Collects six bits per character and emits a byte once eight are there; older high bits are
// masked off. For "TWE=", 19 and 22 make 1238, which shifted right by 4 gives 77, 'M'; then 4
// joins and yields 97, 'a', and the two bits left over are dropped. Padding is optional; a
// character outside the alphabet, even a space, fails the whole decode.
std::optional<std::string> Base64Decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "<Scheme> <rest>" with the scheme compared case-insensitively.
std::optional<std::string_view> SchemeValue(std::string_view header, std::string_view scheme) {
  header = Trim(header);
  // The size test comes first so that the index is in range; a bare scheme with nothing after it
  // is refused.
  if (header.size() <= scheme.size() || header[scheme.size()] != ' ') return std::nullopt;
  if (ToLowerAscii(header.substr(0, scheme.size())) != ToLowerAscii(scheme)) return std::nullopt;
  return Trim(header.substr(scheme.size() + 1));
}
}  // namespace

std::optional<std::pair<std::string, std::string>> BasicCredentials(std::string_view header) {
  auto value = SchemeValue(header, "Basic");
  if (!value) return std::nullopt;
  auto decoded = Base64Decode(*value);
  if (!decoded) return std::nullopt;
  // The first colon divides the pair, so a password may hold colons, while one in the user name
  // has to arrive as %3A.
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Client credentials travel form-encoded inside basic authentication (RFC 6749, 2.3.1).
  return std::make_pair(PercentDecode(decoded->substr(0, colon), true), PercentDecode(decoded->substr(colon + 1), true));
}

std::optional<std::string> BearerToken(std::string_view header) {
  auto value = SchemeValue(header, "Bearer");
  if (!value || value->empty()) return std::nullopt;
  return std::string(*value);
}

// Folds both sides with ICU's full case folding, so "STRASSE" is found in "Straße".
bool ContainsFolded(std::string_view haystack, std::string_view needle) {
  // Handled apart because ICU's indexOf answers -1 for an empty needle.
  if (needle.empty()) return true;
  auto fold = [](std::string_view s) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.foldCase();
    return u;
  };
  return fold(haystack).indexOf(fold(needle)) >= 0;
}

Response Json(int status, const nlohmann::ordered_json& body) {
  Response r;
  r.status = status;
  // Invalid UTF-8 is replaced by U+FFFD; with the default handler dump would throw.
  r.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return r;
}

Response JsonMessage(int status, std::string_view message) {
  return Json(status, nlohmann::ordered_json{{"message", message}});
}

Response Html(int status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  // Forms post to this host only; the answer may send the browser on to the program's own scheme.
  r.headers.emplace_back("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self' " +
                                                        std::string(deployment::kSchemeWord) +
                                                        ":; frame-ancestors 'none'; base-uri 'none'");
  return r;
}

// Browsers follow a 302 with a GET, even after a form post.
Response Redirect(std::string location) {
  Response r;
  r.status = 302;
  r.content_type = "text/plain; charset=utf-8";
  r.headers.emplace_back("Location", std::move(location));
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

}  // namespace kelvoran::service
