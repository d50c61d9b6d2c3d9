// Small pieces of HTTP: percent coding, query and form fields, basic
// authentication, HTML escaping, JSON answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_server.hpp"

namespace kelvoran::service {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string ToLowerAscii(std::string_view text);
// Decodes %XX (and, in form and query fields, '+' as a space); a malformed escape stays as written.
std::string PercentDecode(std::string_view text, bool plus_is_space);
// Encodes everything but unreserved characters (RFC 3986).
std::string PercentEncode(std::string_view text);
// key=value&… as in a query or an application/x-www-form-urlencoded body.
Fields ParseForm(std::string_view text);
// The first value of `key`, if any.
std::optional<std::string> FieldValue(const Fields& fields, std::string_view key);
std::string HtmlEscape(std::string_view text);
// The user name and password of an "Authorization: Basic …" header.
std::optional<std::pair<std::string, std::string>> BasicCredentials(std::string_view header);
// The token of an "Authorization: Bearer …" header.
std::optional<std::string> BearerToken(std::string_view header);
// Case-insensitive (Unicode) search of `needle` in `haystack`.
bool ContainsFolded(std::string_view haystack, std::string_view needle);

// Answers.
Response Json(int status, const nlohmann::ordered_json& body);
Response JsonMessage(int status, std::string_view message);
Response Html(int status, std::string body);
Response Redirect(std::string location);

}  // namespace kelvoran::service
