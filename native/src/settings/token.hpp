// Token: the signed-in user's OAuth token record.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/result.hpp"

namespace kelvoran::settings {

struct Token {
  std::string AccessToken;
  std::string RefreshToken;
  std::string Scope;
  std::string IDToken;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;

  bool operator==(const Token&) const = default;
};

// The stored form: all six keys, always, in record order.
nlohmann::ordered_json TokenToJson(const Token& token);

// Reads a token from a JSON value. null gives an empty record; unknown keys are
// ignored, missing ones stay empty; a known key of the wrong type (expires_in as
// a string or a fraction, say) or a value that is not an object fails.
Result<Token> TokenFromJson(const nlohmann::json& value);
Result<Token> TokenFromJson(const nlohmann::ordered_json& value);

}  // namespace kelvoran::settings
