// SecretStore: the page's secrets (today the API key of the user's own model
// endpoint) in the platform's protected storage, bound as secrets.SecretStore:
//
//   Store(name, value)  → null
//   Lookup(name)        → the value, or null when none is stored
//   Clear(name)         → true when a value was removed
//
// Only the names the page uses are taken (kNames); any other is refused.
// Without the protected storage the calls fail with a message for the user;
// nothing is ever kept in the clear instead. Values never reach the log: its
// lines name the secret and the outcome only.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelvoran::secrets {

inline constexpr std::array<std::string_view, 1> kNames = {"customLlmApiKey"};

// What the user reads when the protected storage cannot be used.
inline constexpr std::string_view kStoreUnavailable =
    "Защищённое хранилище паролей недоступно: ключ не сохранён. Запустите службу Secret Service (например, "
    "gnome-keyring) "
    "и повторите.";
inline constexpr std::string_view kUnavailable = "Защищённое хранилище паролей недоступно.";

class SecretStore {
 public:
  Status Store(std::string_view name, std::string_view value);
  Result<std::optional<std::string>> Lookup(std::string_view name);
  Result<bool> Clear(std::string_view name);
};

}  // namespace kelvoran::secrets
