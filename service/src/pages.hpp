// The HTML pages a person sees in the browser: sign-in, registration, payment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvoran::service {

// The query that a sign-in or registration page carries through its form.
struct AuthQuery {
  std::string client_id;
  std::string response_type;
  std::string scope;
  std::string state;
  std::string redirect_uri;
  std::string response_mode;
  std::string code_challenge;  // PKCE: the client's challenge, and its method (S256)
  std::string code_challenge_method;
};

struct SignupValues {
  std::string login;
  std::string name;
  std::string email;
};

std::string LoginPage(const AuthQuery& query, std::string_view error, std::string_view login);
std::string SignupPage(const AuthQuery& query, std::string_view error, const SignupValues& values);
// The top-up choices; each form carries `form_ticket`, the page's own one-use
// ticket (never a token of the user's).
std::string PaymentPage(std::string_view form_ticket, std::string_view callback, std::string_view name,
                        std::int64_t balance, const std::vector<std::int64_t>& amounts);
std::string MessagePage(std::string_view title, std::string_view text);

}  // namespace kelvoran::service
