/*
 * Turns the token record into JSON and back. One template reads both kinds of JSON value, sorted
 * and ordered, so the two public overloads follow the same rules. Reading stops at the first key
 * of a wrong type and returns the error, not a partly filled record.
 */
#include "settings/token.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace kelvoran::settings {
namespace {

template <typename Json>
Status ReadString(const Json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  // A missing or null key succeeds and leaves `out` as it was, which for FromJson means empty.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Error(std::string("cannot read ") + key + ": expected a string, got " + it->type_name());
  }
  out = it->template get<std::string>();
  return {};
}

template <typename Json>
Result<Token> FromJson(const Json& value) {
  Token t;
  if (value.is_null()) return t;
  if (!value.is_object()) return Error(std::string("cannot read token: expected an object, got ") + value.type_name());
  for (auto [key, field] : {std::pair{"access_token", &t.AccessToken}, {"refresh_token", &t.RefreshToken},
                            {"scope", &t.Scope}, {"id_token", &t.IDToken}, {"token_type", &t.TokenType}}) {
    if (auto s = ReadString(value, key, *field); !s.ok()) return s.error();
  }
  const auto it = value.find("expires_in");
  if (it != value.end() && !it->is_null()) {
    // is_number_integer is true for unsigned values too, hence the second test. Parsed text gives
    // -1 as signed, taken here, and 3600 as unsigned, taken below after a range check.
    // 9223372036854775808 is one above the int64 maximum and fails, as does 3600.0, which is a
    // floating-point number.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      t.ExpiresIn = it->template get<std::int64_t>();
    } else if (it->is_number_unsigned() &&
               it->template get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      t.ExpiresIn = static_cast<std::int64_t>(it->template get<std::uint64_t>());
    } else {
      return Error(std::string("cannot read expires_in: expected an integer, got ") +
                   (it->is_number() ? std::string("number ") + it->dump() : std::string(it->type_name())));
    }
  }
  return t;
}

}  // namespace

nlohmann::ordered_json TokenToJson(const Token& token) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["access_token"] = token.AccessToken;
  j["refresh_token"] = token.RefreshToken;
  j["scope"] = token.Scope;
  j["id_token"] = token.IDToken;
  j["token_type"] = token.TokenType;
  j["expires_in"] = token.ExpiresIn;
  return j;
}

Result<Token> TokenFromJson(const nlohmann::json& value) { return FromJson(value); }
Result<Token> TokenFromJson(const nlohmann::ordered_json& value) { return FromJson(value); }

}  // namespace kelvoran::settings
