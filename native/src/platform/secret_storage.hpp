// The user's protected storage for secrets: the desktop's keyring, which keeps
// values for this user alone and encrypted at rest. Nothing here ever falls
// back to writing a value in the clear: without the keyring, calls fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelvoran::platform {

// Stores `value` under `name`, replacing what was stored there. `label` is
// what the keyring's own tools show for the item.
Status StoreSecret(std::string_view name, std::string_view label, std::string_view value);

// The value stored under `name`; nothing when none is, which includes a
// keyring that is locked and cannot be unlocked now.
Result<std::optional<std::string>> LookupSecret(std::string_view name);

// Removes the value stored under `name`; true when there was one.
Result<bool> ClearSecret(std::string_view name);

}  // namespace kelvoran::platform
