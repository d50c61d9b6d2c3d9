// The OAuth 2.0 access-token request of the authorization-code flow: a POST of
// the form code, grant_type, redirect_uri, code_verifier (PKCE) to the token
// endpoint, the client authenticated by HTTP basic authentication.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.hpp"

namespace kelvoran::auth {

struct TokenRequest {
  std::string auth_server;  // "http://auth.example.org"
  std::string token_path;   // "/api/login/oauth/access_token"
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri;
  std::string code;
  std::string code_verifier;  // the sign-in's PKCE verifier
  std::chrono::milliseconds time_limit = std::chrono::seconds(30);
};

// The token server's answer: status 200 and one JSON object, its keys in the order sent.
Result<nlohmann::ordered_json> ExchangeAuthorizationCode(const TokenRequest& request);

// Form encoding of one value: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte a percent-escape.
std::string FormEscape(std::string_view value);

}  // namespace kelvoran::auth
