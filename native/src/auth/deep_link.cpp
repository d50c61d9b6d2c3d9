#include "auth/deep_link.hpp"

#include "auth/pkce.hpp"

#include <optional>
#include <vector>

#include "auth/token_exchange.hpp"
#include "logger/kelvoran_logger.hpp"
#include "logger/masking.hpp"

namespace kelvoran::auth {
using logger::Log;

namespace {

constexpr std::string_view kPrefix = "kelvoran://";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: percent-escapes and "+" for a space; nullopt for a bad escape.
std::optional<std::string> FormUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" fails because 0 + 2 is not below its length of
      // 2.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the slash.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string QueryValueOfDeeplink(std::string_view link, std::string_view key) {
  const auto first = link.find('?');
  if (first == std::string_view::npos) return {};
  std::string_view query = link.substr(first + 1);
  query = query.substr(0, query.find('?'));

  // The whole query must be well formed: one bad pair spoils every value.
  std::optional<std::string> found;
  bool malformed = false;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, so substr would return the same query
    // again and the loop would never end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      malformed = true;
      continue;
    }
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // A pair without "=" is a name with an empty value, since substr up to npos takes the whole
    // pair.
    const auto name = FormUnescape(pair.substr(0, eq));
    const auto value = FormUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) {
      malformed = true;
      continue;
    }
    // The first match wins even when it is empty: "code=a&code=b" gives "a", and "code=&code=b"
    // gives an empty string.
    if (*name == key && !found) found = *value;
  }
  if (malformed || !found) return {};
  return *found;
}

std::string ExtractCodeFromDeeplink(std::string_view link) { return QueryValueOfDeeplink(link, "code"); }

std::string SignInStates::Announce(std::string state) {
  if (state.empty()) return {};
  PkcePair pkce = NewPkcePair();
  std::lock_guard lock(mu_);
  states_.insert_or_assign(std::move(state), std::move(pkce.verifier));
  return pkce.challenge;
}

std::optional<std::string> SignInStates::Take(const std::string& state) {
  std::lock_guard lock(mu_);
  auto it = states_.find(state);
  if (it == states_.end()) return std::nullopt;
  std::string verifier = std::move(it->second);
  states_.erase(it);
  return verifier;
}

DeepLinks::DeepLinks(settings::SettingsService settings, Emit emit)
    : settings_(std::move(settings)), emit_(std::move(emit)) {}

// Queued exchanges use `this`, so they are stopped before the members go away.
DeepLinks::~DeepLinks() { Stop(); }

void DeepLinks::Stop() { exchanges_.Stop(); }

void DeepLinks::Open(const std::string& link) {
  Log().Info("Opening DeepLink: " + logger::MaskCodeParameter(link));
  // The prefix is optional here. `rest` only points into `link`, so the events below get a copy of
  // it.
  const std::string_view rest = std::string_view(link).starts_with(kPrefix) ? std::string_view(link).substr(kPrefix.size())
                                                                           : std::string_view(link);
  if (rest.starts_with("auth/")) {
    emit_("OnAuth", std::string(rest));
  } else if (rest.starts_with("payment/")) {
    emit_("OnPayment", std::string(rest));
  } else if (rest.starts_with("exchangeToken/")) {
    // The link is captured by value, because Open may return before the worker gets to it.
    if (!exchanges_.Post([this, link] { ExchangeCodeLink(link); })) {
      Log().Info("Code link dropped: the program is ending.");
    }
  }
}

void DeepLinks::ExchangeCodeLink(const std::string& link) {
  const std::string code = ExtractCodeFromDeeplink(link);
  if (code.empty()) {
    Log().Info("Authorization code is missing.");
    return;
  }
  // The state proves that the sign-in was started here; each one is good once.
  const std::string state = QueryValueOfDeeplink(link, "state");
  const auto verifier = state.empty() ? std::nullopt : states_.Take(state);
  if (!verifier) {
    Log().Info("Code link refused: state was not announced.");
    return;
  }
  auto loaded = settings_.LoadAllSettings();
  if (!loaded.ok()) {
    Log().Info("Failed to load settings: " + loaded.error().Message());
    return;
  }
  const settings::Settings& s = *loaded;
  if (s.AuthServer.empty() || s.Oauth2TokenPath.empty() || s.ClientID.empty() || s.ClientSecret.empty() ||
      s.CodeCallback.empty()) {
    Log().Info("One or more required settings are missing.");
    return;
  }
  auto answer = ExchangeAuthorizationCode(
      TokenRequest{s.AuthServer, s.Oauth2TokenPath, s.ClientID, s.ClientSecret, s.CodeCallback, code, *verifier});
  if (!answer.ok()) {
    Log().Info("Error while exchanging authorization code: " + answer.error().Message());
    return;
  }
  std::string text;
  try {
    text = answer->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    Log().Info(std::string("Failed to serialize token response: ") + e.what());
    return;
  }
  if (auto saved = settings_.SetSetting("token", nlohmann::json(text)); !saved.ok()) {
    Log().Info("Failed to save token to settings: " + saved.error().Message());
    return;
  }
  emit_("TokenExchanged", *answer);
}

}  // namespace kelvoran::auth
