/*
 * Converts the settings record between memory and its JSON text, and renders it as one line for
 * the log. Reading runs from bounded parsing through a check of the field types to a record, and
 * the first error ends it. Writing builds an ordered document and dumps it. Derived addresses take
 * no part in either direction, so a caller that needs them runs InitializeDefaults after Scheme
 * and BaseDomain are set.
 */
#include "settings/settings.hpp"

#include "core/bounded_json.hpp"
#include "deployment_config.hpp"

namespace kelvoran::settings {
namespace {

// Go-style %v text of a JSON value: arrays as [a b], objects as map[k:v] with
// sorted keys, strings without quotes, null as <nil>.
void DescribeJson(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "<nil>"; return;
    case nlohmann::json::value_t::string: out += v.get_ref<const std::string&>(); return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        DescribeJson(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // nlohmann::json keeps keys sorted
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        DescribeJson(out, e);
      }
      out += ']';
      return;
    }
    // Numbers and booleans end up here, so {"b":[1,true],"a":null} comes out as map[a:<nil> b:[1
    // true]].
    default: out += v.dump(); return;
  }
}

}  // namespace

void Settings::InitializeDefaults() {
  Protocol = std::string(deployment::kSchemeWord);
  ApiServer = Scheme + "://api." + BaseDomain;
  PaymentCallback = Protocol + "://payment/callback";
  AuthServer = Scheme + "://auth." + BaseDomain;
  Oauth2TokenPath = "/api/login/oauth/access_token";
  AuthCallback = Protocol + "://auth/callback";
  CodeCallback = Protocol + "://exchangeToken/callback";
  LoginUrl = AuthServer + "/login";
  ClientID = "kelvoran_app";
  ClientSecret = std::string(deployment::kClientSecret);
}

nlohmann::ordered_json Settings::StoredJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["baseDomain"] = BaseDomain;
  j["scheme"] = Scheme;
  if (Token) j["token"] = TokenToJson(*Token);
  // A JSON null counts as absent, matching the reader, which skips null hotkeys.
  if (Hotkeys && !Hotkeys->is_null()) j["hotkeys"] = *Hotkeys;
  return j;
}

Result<Settings> Settings::FromStoredJson(const nlohmann::ordered_json& value) {
  Settings s;
  // A file holding just null reads as an empty record, not as an error.
  if (value.is_null()) return s;
  if (!value.is_object()) return Error(std::string("expected a JSON object, got ") + value.type_name());
  for (auto [key, field] : {std::pair{"baseDomain", &s.BaseDomain}, {"scheme", &s.Scheme}}) {
    const auto it = value.find(key);
    // A missing or null key leaves the field empty; only a value of another type fails.
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return Error(std::string("cannot read ") + key + ": expected a string, got " + it->type_name());
    *field = it->get<std::string>();
  }
  if (const auto it = value.find("token"); it != value.end() && !it->is_null()) {
    auto token = TokenFromJson(*it);
    if (!token.ok()) return token.error();
    s.Token = std::move(*token);
  }
  if (const auto it = value.find("hotkeys"); it != value.end() && !it->is_null()) s.Hotkeys = *it;
  return s;
}

std::string Settings::ToFileText() const {
  // With the replace handler, a badly encoded string cannot make dump throw.
  return StoredJson().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<nlohmann::ordered_json> ParseSettingsJson(std::string_view text, std::size_t max_depth) {
  return ParseBoundedJson<nlohmann::ordered_json>(text, max_depth);
}

Result<Settings> Settings::FromFileText(std::string_view text) {
  auto document = ParseSettingsJson(text);
  if (!document.ok()) return document.error();
  // JSON library exceptions raised while the fields are read become an ordinary error result.
  try {
    return FromStoredJson(*document);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

std::string Settings::Describe() const {
  std::string out = "{BaseDomain:" + BaseDomain + " Scheme:" + Scheme + " Token:" + (Token ? "present" : "absent") +
                    " Hotkeys:";
  if (Hotkeys) {
    // Hotkeys keep their file order; copying them into plain json sorts the keys for the log.
    DescribeJson(out, nlohmann::json(*Hotkeys));
  } else {
    out += "<nil>";
  }
  // ClientSecret is left out of this list because the loop prints values in full.
  for (auto [name, value] :
       {std::pair{"Protocol", &Protocol}, {"ApiServer", &ApiServer}, {"PaymentCallback", &PaymentCallback},
        {"AuthServer", &AuthServer}, {"Oauth2TokenPath", &Oauth2TokenPath}, {"AuthCallback", &AuthCallback},
        {"CodeCallback", &CodeCallback}, {"LoginUrl", &LoginUrl}, {"ClientID", &ClientID}}) {
    out += ' ';
    out += name;
    out += ':';
    out += *value;
  }
  // The client secret is never shown, only whether it is set.
  out += " ClientSecret:";
  if (!ClientSecret.empty()) out += "***";
  out += '}';
  return out;
}

}  // namespace kelvoran::settings
