// The keyring through libsecret (the Secret Service on the session bus), with
// the program's own schema: items "org.kelvoran.Secret" with one attribute,
// "name", in the default collection (the login keyring).
//
// libsecret keeps one connection to the service for the process. When the
// service has gone away and come back (the keyring daemon restarted), that
// connection fails every call; so a failed call drops it and is tried once
// more on a fresh one.
#include "platform/secret_storage.hpp"

#include <libsecret/secret.h>

#include <mutex>

namespace kelvoran::platform {
namespace {

SecretSchema MakeSchema() {
  SecretSchema schema{};
  schema.name = "org.kelvoran.Secret";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0].name = "name";
  schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
  return schema;
}

const SecretSchema& Schema() {
  static const SecretSchema schema = MakeSchema();
  return schema;
}

// One call at a time: they are rare, and this keeps the retry below simple.
std::mutex& CallMutex() {
  static std::mutex mu;
  return mu;
}

Error FromGError(GError* error) {
  Error e("the secret storage is unavailable: " + (error != nullptr
                                                       ? std::string(g_quark_to_string(error->domain)) + " " +
                                                             std::to_string(error->code) + ": " + error->message
                                                       : std::string("unknown error")));
  g_clear_error(&error);
  return e;
}

// Runs `op` and, when it fails, once more on a fresh connection to the service.
template <typename T, typename Op>
Result<T> WithRetry(Op op) {
  std::lock_guard lock(CallMutex());
  Result<T> result = op();
  if (result.ok()) return result;
  secret_service_disconnect();
  return op();
}

}  // namespace

Status StoreSecret(std::string_view name, std::string_view label, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return Error("a secret cannot contain a NUL character");
  const std::string n(name), l(label), v(value);
  auto stored = WithRetry<bool>([&]() -> Result<bool> {
    GError* error = nullptr;
    if (!secret_password_store_sync(&Schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), v.c_str(), nullptr, &error, "name",
                                    n.c_str(), nullptr)) {
      return FromGError(error);
    }
    return true;
  });
  if (!stored.ok()) return stored.error();
  return {};
}

Result<std::optional<std::string>> LookupSecret(std::string_view name) {
  const std::string n(name);
  return WithRetry<std::optional<std::string>>([&]() -> Result<std::optional<std::string>> {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(&Schema(), nullptr, &error, "name", n.c_str(), nullptr);
    if (error != nullptr) {
      secret_password_free(value);
      return FromGError(error);
    }
    if (value == nullptr) return std::optional<std::string>();
    std::optional<std::string> found(value);
    secret_password_free(value);  // wipes the copy libsecret made
    return found;
  });
}

Result<bool> ClearSecret(std::string_view name) {
  const std::string n(name);
  return WithRetry<bool>([&]() -> Result<bool> {
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(&Schema(), nullptr, &error, "name", n.c_str(), nullptr);
    if (error != nullptr) return FromGError(error);
    return removed != FALSE;
  });
}

}  // namespace kelvoran::platform
