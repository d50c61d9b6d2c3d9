// Settings: the four stored values and what is derived from them in memory.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "settings/token.hpp"

namespace kelvoran::settings {

struct Settings {
  // Stored in settings.json.
  std::string BaseDomain;
  std::string Scheme;
  std::optional<settings::Token> Token;
  std::optional<nlohmann::ordered_json> Hotkeys;  // kept uninterpreted

  // Derived by InitializeDefaults; never stored.
  std::string Protocol;
  std::string ApiServer;
  std::string PaymentCallback;
  std::string AuthServer;
  std::string Oauth2TokenPath;
  std::string AuthCallback;
  std::string CodeCallback;
  std::string LoginUrl;
  std::string ClientID;
  std::string ClientSecret;

  // Fills every derived field from Scheme, BaseDomain and the deployment's constants.
  void InitializeDefaults();

  // The stored fields as the file keeps them: baseDomain, scheme, token, hotkeys
  // (the last two only when present).
  nlohmann::ordered_json StoredJson() const;
  // Reads the stored fields; unknown keys are ignored, a known key of the wrong
  // type fails. Derived fields stay empty.
  static Result<Settings> FromStoredJson(const nlohmann::ordered_json& value);

  // The settings file's content: the stored fields as JSON indented by two
  // spaces; text that is not UTF-8 is written as U+FFFD.
  std::string ToFileText() const;
  // Reads the settings file's content: ParseSettingsJson, then FromStoredJson.
  static Result<Settings> FromFileText(std::string_view text);

  // The record as name:value pairs in braces, for the log: the token shows only
  // whether it is there, never its content.
  std::string Describe() const;
};

// How deep the settings file's JSON may nest; no settings value comes near it.
inline constexpr std::size_t kMaxSettingsDepth = 64;

// Parses JSON text as the settings file is read: a syntax error, or a document
// nested deeper than `max_depth`, is an error.
Result<nlohmann::ordered_json> ParseSettingsJson(std::string_view text, std::size_t max_depth = kMaxSettingsDepth);

}  // namespace kelvoran::settings
