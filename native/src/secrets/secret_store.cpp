/*
 * Checks a secret's name against the fixed list, then hands the call to the platform's storage
 * functions. A platform failure is split in two: its cause goes to the log with the name, and the
 * caller gets one of the fixed texts. The class has no fields, so its calls need no set order.
 */
#include "secrets/secret_store.hpp"

#include <algorithm>

#include "logger/kelvoran_logger.hpp"
#include "platform/secret_storage.hpp"

namespace kelvoran::secrets {
using logger::Log;

namespace {

Status CheckName(std::string_view name) {
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return {};
  return Error("SecretStore: the name \"" + std::string(name) + "\" is not one the program keeps");
}

// The storage's own reason goes to the log; the user reads `text`.
Error Unavailable(std::string_view name, std::string_view what, const Error& cause, std::string_view text) {
  Log().WithFields({{"name", name}, {"error", cause}}).Warning(std::string(what));
  return Error(std::string(text));
}

}  // namespace

Status SecretStore::Store(std::string_view name, std::string_view value) {
  // The name is checked before the platform is called, so a refused name returns CheckName's own
  // error and logs nothing here.
  if (auto s = CheckName(name); !s.ok()) return s;
  if (auto s = platform::StoreSecret(name, "Kelvoran: " + std::string(name), value); !s.ok()) {
    return Unavailable(name, "Secret not stored", s.error(), kStoreUnavailable);
  }
  Log().WithFields({{"name", name}}).Info("Secret stored");
  return {};
}

Result<std::optional<std::string>> SecretStore::Lookup(std::string_view name) {
  if (auto s = CheckName(name); !s.ok()) return s.error();
  auto value = platform::LookupSecret(name);
  if (!value.ok()) return Unavailable(name, "Secret not read", value.error(), kUnavailable);
  // An empty optional is a success and goes back as it came; only a failed call becomes an error.
  return value;
}

Result<bool> SecretStore::Clear(std::string_view name) {
  if (auto s = CheckName(name); !s.ok()) return s.error();
  auto removed = platform::ClearSecret(name);
  if (!removed.ok()) return Unavailable(name, "Secret not removed", removed.error(), kUnavailable);
  Log().WithFields({{"name", name}, {"removed", *removed}}).Info("Secret cleared");
  return removed;
}

}  // namespace kelvoran::secrets
