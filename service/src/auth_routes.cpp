// The sign-in host: the authorization-code flow for the program, whose
// browser pages hand a single-use code to the program's own URL scheme.
#include <regex>

#include <nlohmann/json.hpp>

#include "http_util.hpp"
#include "pages.hpp"
#include "routes.hpp"

namespace kelvoran::service {

namespace {

// `StoreCode` gets `c.Now()` plus this value, so the clock must count in seconds too: a code
// issued at 1000 is stored with expiry 1600.
constexpr std::int64_t kCodeLifetime = 600;  // seconds
// Stands in for a scope the request leaves out, and for an empty one found in a refresh grant.
constexpr std::string_view kDefaultScope = "openid email profile";

// Reads the same names from the query string of a GET and from the body of a POST, so the pages
// have to send these fields back when their form is submitted. A missing field becomes an empty
// string, which `RefuseAuthQuery` then turns down by plain comparison; only the scope has a
// default.
AuthQuery ReadAuthQuery(const Fields& fields) {
  AuthQuery q;
  q.client_id = FieldValue(fields, "client_id").value_or("");
  q.response_type = FieldValue(fields, "response_type").value_or("");
  q.scope = FieldValue(fields, "scope").value_or(std::string(kDefaultScope));
  q.state = FieldValue(fields, "state").value_or("");
  q.redirect_uri = FieldValue(fields, "redirect_uri").value_or("");
  q.response_mode = FieldValue(fields, "response_mode").value_or("");
  q.code_challenge = FieldValue(fields, "code_challenge").value_or("");
  q.code_challenge_method = FieldValue(fields, "code_challenge_method").value_or("");
  return q;
}

// A PKCE challenge as S256 makes it: 43 characters of URL-safe base64.
bool ChallengeWellFormed(std::string_view challenge) {
  // A SHA-256 digest has 256 bits and base64 carries 6 per character, so 43 characters hold it
  // without padding. Being static, the expression is built once and not on every request.
  static const std::regex kChallenge("^[A-Za-z0-9_-]{43}$");
  return std::regex_match(challenge.begin(), challenge.end(), kChallenge);
}

// A sign-in request the service answers with a page: a known client, its
// registered return address, and a code wanted.
std::optional<Response> RefuseAuthQuery(const Context& c, const AuthQuery& q, bool signup) {
  // Refusals are shown as pages and never sent to `redirect_uri`, which is still unchecked at this
  // point. For a sign-up the address check is skipped because `SignupQuery` has already put the
  // configured address in place of whatever the request named.
  if (q.client_id != c.options.client_id) return Html(400, MessagePage("Ошибка входа", "Неизвестное приложение."));
  if (!signup && q.redirect_uri != c.options.redirect_uri) {
    return Html(400, MessagePage("Ошибка входа", "Недопустимый адрес возврата."));
  }
  if (q.response_type != "code") return Html(400, MessagePage("Ошибка входа", "Неподдерживаемый тип ответа."));
  // The client's secret ships inside every copy of the program: only PKCE
  // ties a code to the program that asked for it.
  if (q.code_challenge_method != "S256" || !ChallengeWellFormed(q.code_challenge)) {
    return Html(400, MessagePage("Ошибка входа", "Эта версия приложения устарела. Обновите Kelvoran, чтобы войти."));
  }
  return std::nullopt;
}

// Issues a code and sends the browser back to the program with it.
Response ReturnCode(Context& c, std::int64_t user_id, const AuthQuery& q) {
  // The plain code goes only into the redirect; storage gets its hash, and `AccessToken` hashes
  // what the program presents to find it again.
  const std::string code = RandomToken(32);
  // These are the values `AccessToken` compares at the exchange: client, return address and PKCE
  // challenge. The scope is passed on to the tokens.
  CodeGrant grant{user_id, q.client_id, c.options.redirect_uri, q.scope, q.code_challenge};
  // Stored before the redirect is built, so the program is never handed a code that the exchange
  // could not find.
  if (auto s = c.storage->StoreCode(HashToken(code), grant, c.Now() + kCodeLifetime); !s.ok()) {
    c.log->WithFields({{"error", s.error()}}).Error("cannot store an authorization code");
    return Html(500, MessagePage("Ошибка входа", "Сервис временно недоступен. Попробуйте ещё раз."));
  }
  // A return address that already has a query is continued with '&': "app:/cb" becomes
  // "app:/cb?code=...", while "app:/cb?x=1" becomes "app:/cb?x=1&code=...".
  const char sep = c.options.redirect_uri.find('?') == std::string::npos ? '?' : '&';
  // The state is text from the request and goes back encoded: a raw '&' in it would start another
  // parameter.
  return Redirect(c.options.redirect_uri + sep + "code=" + PercentEncode(code) + "&state=" + PercentEncode(q.state));
}

// Nothing is stored at this step. The checked query is handed to the page, and the whole request
// is read and checked again when the form is posted.
Response LoginForm(Context& c, const Request& r) {
  const auto q = ReadAuthQuery(ParseForm(r.query));
  if (auto refused = RefuseAuthQuery(c, q, false)) return *refused;
  return Html(200, LoginPage(q, "", ""));
}

Response LoginPost(Context& c, const Request& r) {
  const auto form = ParseForm(r.body);
  const auto q = ReadAuthQuery(form);
  // The posted fields come from the browser and may differ from those the form was made with,
  // hence the same check as on the GET, made before any account is read.
  if (auto refused = RefuseAuthQuery(c, q, false)) return *refused;
  const auto login = FieldValue(form, "username").value_or("");
  const auto password = FieldValue(form, "password").value_or("");
  auto user = c.storage->FindUserByLogin(login);
  if (!user.ok()) {
    c.log->WithFields({{"error", user.error()}}).Error("cannot read an account");
    return Html(500, LoginPage(q, "Сервис временно недоступен. Попробуйте ещё раз.", login));
  }
  // An unknown name costs the same check as a known one: the time taken tells nothing.
  const bool matches = VerifyPassword(*user ? (*user)->password_hash : c.unknown_user_hash, password) && *user;
  const std::string address = c.ClientAddress(r);
  // `matches` can be true only if a user was found, so below this branch `*user` can be
  // dereferenced. Both outcomes are reported to the throttle under the same login and address;
  // keep the two calls in step.
  if (!matches) {
    c.throttle.Failed(login, address, SignInThrottle::Clock::now());
    c.log->WithFields({{"login", login}}).Warning("sign-in refused");
    // One text serves both an unknown login and a wrong password, so the page does not tell which
    // logins exist.
    return Html(200, LoginPage(q, "Неверный логин или пароль.", login));
  }
  c.throttle.Succeeded(login, address);
  c.log->WithFields({{"user_id", (*user)->id}}).Info("signed in");
  return ReturnCode(c, (*user)->id, q);
}

// The client id comes from the path and replaces any `client_id` field, so `RefuseAuthQuery`
// judges the client the address names.
AuthQuery SignupQuery(const Context& c, const Fields& fields, std::string_view client_id) {
  auto q = ReadAuthQuery(fields);
  q.client_id = std::string(client_id);
  q.redirect_uri = c.options.redirect_uri;  // registration returns to the client's registered address
  return q;
}

Response SignupForm(Context& c, const Request& r, std::string_view client_id) {
  const auto q = SignupQuery(c, ParseForm(r.query), client_id);
  if (auto refused = RefuseAuthQuery(c, q, true)) return *refused;
  return Html(200, SignupPage(q, "", {}));
}

Response SignupPost(Context& c, const Request& r, std::string_view client_id) {
  const auto form = ParseForm(r.body);
  const auto q = SignupQuery(c, form, client_id);
  if (auto refused = RefuseAuthQuery(c, q, true)) return *refused;
  // Kept together to refill the form on each refusal below. The password is left out, so the user
  // types it again.
  SignupValues values{FieldValue(form, "username").value_or(""), FieldValue(form, "name").value_or(""),
                      FieldValue(form, "email").value_or("")};
  const auto password = FieldValue(form, "password").value_or("");
  static const std::regex kLogin("^[A-Za-z0-9._-]{3,32}$");
  // Checks only the shape: one '@', no whitespace, and text on both sides within the lengths.
  // "a@b" passes, "a@b@c" does not.
  static const std::regex kEmail(R"(^[^@\s]{1,64}@[^@\s]{1,255}$)");
  std::string error;
  // The chain stops at the first problem, so the page shows one message at a time. `size()` counts
  // bytes: in UTF-8 a name of 100 Cyrillic letters already fills the 200 allowed.
  if (!std::regex_match(values.login, kLogin)) {
    error = "Логин: от 3 до 32 символов — латинские буквы, цифры, точка, дефис или подчёркивание.";
  } else if (values.name.empty() || values.name.size() > 200) {
    error = "Укажите имя.";
  } else if (!std::regex_match(values.email, kEmail)) {
    error = "Укажите адрес электронной почты.";
  } else if (password.size() < 8 || password.size() > 1024) {
    error = "Пароль должен быть не короче 8 символов.";
  }
  if (!error.empty()) return Html(200, SignupPage(q, error, values));
  // Hashing is slow by design, so it waits until the cheap checks have passed.
  auto hash = HashPassword(password, c.options.password_cost);
  if (!hash.ok()) return Html(500, SignupPage(q, "Сервис временно недоступен. Попробуйте ещё раз.", values));
  // The result has two layers: an error means storage failed, while success with an empty value
  // means the login is taken. No lookup is made beforehand, so this method leaves no gap between
  // checking a login and claiming it.
  auto id = c.storage->CreateUser({values.login, values.name, values.email, *hash, c.options.signup_balance});
  if (!id.ok()) {
    c.log->WithFields({{"error", id.error()}}).Error("cannot create an account");
    return Html(500, SignupPage(q, "Сервис временно недоступен. Попробуйте ещё раз.", values));
  }
  if (!*id) return Html(200, SignupPage(q, "Этот логин уже занят.", values));
  c.log->WithFields({{"user_id", **id}}).Info("account created");
  // A new account is signed in at once: the program gets its code just as after a login, without a
  // second form.
  return ReturnCode(c, **id, q);
}

// The text goes out twice, as OAuth's `error_description` and as `message`. A 401 also names the
// authentication scheme, as HTTP requires of that status.
Response TokenError(int status, std::string_view error, std::string_view message) {
  auto r = Json(status, nlohmann::ordered_json{{"error", error}, {"error_description", message}, {"message", message}});
  r.headers.emplace_back("Cache-Control", "no-store");
  if (status == 401) r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"kelvoran\"");
  return r;
}

// The client authenticates with basic authentication or with its id and
// secret in the form.
bool ClientAuthenticated(const Context& c, const Request& r, const Fields& form) {
  std::string id, secret;
  // The header wins: once it parses as basic credentials, the form's id and secret are not looked
  // at, even if the header's turn out wrong.
  if (auto basic = BasicCredentials(r.Header("authorization"))) {
    id = basic->first;
    secret = basic->second;
  } else {
    id = FieldValue(form, "client_id").value_or("");
    secret = FieldValue(form, "client_secret").value_or("");
  }
  // The id is no secret, so a plain comparison will do; the secret goes through `SecretEquals`.
  return id == c.options.client_id && SecretEquals(secret, c.options.client_secret);
}

// A refresh token is "<family>.<secret>": a token used a second time names
// the sign-in it came from, whose tokens are then all revoked.
std::string FamilyOf(std::string_view refresh_token) {
  // "ab.cd" gives "ab", and a token with no dot gives an empty string. `Revoke` takes the empty
  // result to mean an access token, so access tokens must never contain a dot.
  const auto dot = refresh_token.find('.');
  return dot == std::string_view::npos ? std::string() : std::string(refresh_token.substr(0, dot));
}

// New tokens for a sign-in (`family` empty: a new one) or its refresh.
Response IssueTokens(Context& c, std::int64_t user_id, const std::string& scope, std::string family) {
  // The account is read anew on each issue, so one deleted since the sign-in gets no more tokens,
  // and the id token carries the current name and email.
  auto user = c.storage->FindUser(user_id);
  if (!user.ok() || !*user) return TokenError(400, "invalid_grant", "the account no longer exists");
  const auto now = c.Now();
  // A refresh passes its old family in, so all tokens descended from one sign-in share it and a
  // single `RevokeFamily` call reaches them.
  if (family.empty()) family = RandomToken(12);
  const std::string access = RandomToken(32);
  const std::string refresh = family + "." + RandomToken(32);
  TokenGrant grant{user_id, c.options.client_id, scope, family};
  // If either store fails the client receives neither token. Both lifetimes run from the same
  // `now`, which also dates the id token, so its `exp` equals the access token's expiry.
  if (!c.storage->StoreAccessToken(HashToken(access), grant, now + c.options.access_token_lifetime).ok() ||
      !c.storage->StoreRefreshToken(HashToken(refresh), grant, now + c.options.refresh_token_lifetime).ok()) {
    return TokenError(500, "server_error", "cannot store the tokens");
  }
  auto id_token = SignJwt(c.signing_seed, {{"iss", c.AuthBase()},
                                           {"sub", std::to_string(user_id)},
                                           {"aud", c.options.client_id},
                                           {"iat", now},
                                           {"exp", now + c.options.access_token_lifetime},
                                           {"preferred_username", (*user)->login},
                                           {"name", (*user)->name},
                                           {"email", (*user)->email}});
  // A signing failure does not fail the request: `id_token` is then empty and the other tokens
  // still go out.
  nlohmann::ordered_json body{{"access_token", access},
                              {"refresh_token", refresh},
                              {"scope", scope},
                              {"id_token", id_token.ok() ? *id_token : ""},
                              {"token_type", "Bearer"},
                              {"expires_in", c.options.access_token_lifetime}};
  auto r = Json(200, body);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Response AccessToken(Context& c, const Request& r) {
  const auto form = ParseForm(r.body);
  if (!ClientAuthenticated(c, r, form)) return TokenError(401, "invalid_client", "client authentication failed");
  if (FieldValue(form, "grant_type").value_or("") != "authorization_code") {
    return TokenError(400, "unsupported_grant_type", "grant_type must be authorization_code");
  }
  const auto code = FieldValue(form, "code").value_or("");
  if (code.empty()) return TokenError(400, "invalid_request", "code is missing");
  // Taking the code spends it, so the checks that need only the request come first. A mismatch
  // found after this line costs the program its code, and it must start a new sign-in.
  auto grant = c.storage->TakeCode(HashToken(code), c.Now());
  if (!grant.ok()) return TokenError(500, "server_error", "cannot read the code");
  if (!*grant) return TokenError(400, "invalid_grant", "the code is unknown, used or expired");
  if ((*grant)->client_id != c.options.client_id ||
      FieldValue(form, "redirect_uri").value_or("") != (*grant)->redirect_uri) {
    return TokenError(400, "invalid_grant", "the code was issued for another client or redirect_uri");
  }
  const auto verifier = FieldValue(form, "code_verifier").value_or("");
  // The verifier's bounds of 43 to 128 characters are those of the PKCE standard. Hashing it must
  // reproduce the challenge stored with the code; a grant without a challenge is refused rather
  // than let through.
  if ((*grant)->code_challenge.empty() || verifier.size() < 43 || verifier.size() > 128 ||
      !SecretEquals(PkceChallenge(verifier), (*grant)->code_challenge)) {
    return TokenError(400, "invalid_grant", "the code_verifier does not match the code's challenge");
  }
  c.log->WithFields({{"user_id", (*grant)->user_id}}).Info("code exchanged");
  // The empty family makes `IssueTokens` start a new one.
  return IssueTokens(c, (*grant)->user_id, (*grant)->scope, "");
}

Response RefreshToken(Context& c, const Request& r) {
  const auto form = ParseForm(r.body);
  if (!ClientAuthenticated(c, r, form)) return TokenError(401, "invalid_client", "client authentication failed");
  if (FieldValue(form, "grant_type").value_or("") != "refresh_token") {
    return TokenError(400, "unsupported_grant_type", "grant_type must be refresh_token");
  }
  const auto token = FieldValue(form, "refresh_token").value_or("");
  if (token.empty()) return TokenError(400, "invalid_request", "refresh_token is missing");
  // Each refresh token works once: it is taken here, and `IssueTokens` stores its successor in the
  // same family.
  auto grant = c.storage->TakeRefreshToken(HashToken(token), c.Now());
  if (!grant.ok()) return TokenError(500, "server_error", "cannot read the refresh token");
  if (!*grant) {
    // A token of a family that still has a live one was used before: whoever
    // holds a copy (the owner or a thief) loses the whole sign-in.
    if (const auto family = FamilyOf(token); !family.empty()) {
      // The grant is gone by now, so the family is read from the token's own text. A count of zero
      // means nothing was left to revoke, and no warning is logged; the client gets the same
      // answer either way.
      auto revoked = c.storage->RevokeFamily(family);
      if (revoked.ok() && *revoked > 0) {
        c.log->WithFields({{"tokens", *revoked}}).Warning("a refresh token was used twice: its sign-in is revoked");
      }
    }
    return TokenError(400, "invalid_grant", "the refresh token is unknown, used or expired");
  }
  if ((*grant)->client_id != c.options.client_id) {
    return TokenError(400, "invalid_grant", "the refresh token is unknown, used or expired");
  }
  c.log->WithFields({{"user_id", (*grant)->user_id}}).Info("token refreshed");
  return IssueTokens(c, (*grant)->user_id, (*grant)->scope.empty() ? std::string(kDefaultScope) : (*grant)->scope,
                     (*grant)->family);
}

// RFC 7009: the program signs out by revoking its token (access or refresh),
// which ends every token of that sign-in. Unknown tokens are answered alike.
Response Revoke(Context& c, const Request& r) {
  const auto form = ParseForm(r.body);
  if (!ClientAuthenticated(c, r, form)) return TokenError(401, "invalid_client", "client authentication failed");
  const auto token = FieldValue(form, "token").value_or("");
  if (token.empty()) return TokenError(400, "invalid_request", "token is missing");
  // A refresh token names its family in its text, so even one already spent still ends its
  // sign-in. Only a token without a dot needs the lookup below.
  std::string family = FamilyOf(token);
  if (family.empty()) {
    auto access = c.storage->FindAccessToken(HashToken(token), c.Now());
    if (!access.ok()) return TokenError(500, "server_error", "cannot read the token");
    if (*access) family = (*access)->family;
  }
  if (!family.empty()) {
    auto revoked = c.storage->RevokeFamily(family);
    // A storage failure is reported, not passed over, since the program would otherwise think
    // itself signed out while its tokens still work.
    if (!revoked.ok()) return TokenError(500, "server_error", "cannot revoke the token");
    if (*revoked > 0) c.log->WithFields({{"tokens", *revoked}}).Info("signed out: tokens revoked");
  }
  // Also reached when the token was unknown and `family` stayed empty.
  auto ok = Json(200, nlohmann::ordered_json::object());
  ok.headers.emplace_back("Cache-Control", "no-store");
  return ok;
}

}  // namespace

// Rebuilds the login page from the posted form, so the user can try again without restarting from
// the program. The header's 60 seconds and the minute named in the text belong together; change
// both at once.
Response TooManySignIns(const Request& r) {
  const auto form = ParseForm(r.body);
  auto page = Html(429, LoginPage(ReadAuthQuery(form), "Слишком много попыток входа. Подождите минуту и попробуйте снова.",
                                  FieldValue(form, "username").value_or("")));
  page.headers.emplace_back("Retry-After", "60");
  return page;
}

Response HandleAuth(Context& c, const Request& r) {
  const std::string& p = r.path;
  if (p == "/login/oauth/authorize") {
    if (r.method == "GET") return LoginForm(c, r);
    if (r.method == "POST") return LoginPost(c, r);
    return JsonMessage(405, "Method Not Allowed");
  }
  // 8 is the length of "/signup/". "/signup/app" gives the client "app", while "/signup/app/x" has
  // a further slash and falls through to the 404.
  if (p.starts_with("/signup/") && p.find('/', 8) == std::string::npos) {
    const std::string client = p.substr(8);
    if (r.method == "GET") return SignupForm(c, r, client);
    if (r.method == "POST") return SignupPost(c, r, client);
    return JsonMessage(405, "Method Not Allowed");
  }
  if (p == "/api/login/oauth/access_token" || p == "/api/login/oauth/refresh_token") {
    if (r.method != "POST") return JsonMessage(405, "Method Not Allowed");
    // The enclosing test admits just two paths, so whatever does not end in "access_token" is the
    // refresh.
    return p.ends_with("access_token") ? AccessToken(c, r) : RefreshToken(c, r);
  }
  if (p == "/api/login/oauth/revoke") {
    if (r.method != "POST") return JsonMessage(405, "Method Not Allowed");
    return Revoke(c, r);
  }
  return JsonMessage(404, "Not Found");
}

}  // namespace kelvoran::service
