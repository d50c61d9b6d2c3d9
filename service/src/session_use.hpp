// What every use of a session's paid services (a model call, a speech stream
// and each of its periodic checks) goes through: the session is charged for
// its time up to now, the use counts as its sign of life, and the verdict says
// whether the use may go on. Only an open remote session whose owner still has
// minutes after the charge may use them; a local session (for the user's own
// model endpoint) never does. The charge is one transaction in the shared
// database, so every instance, the keep-alive and the reaper of idle sessions
// agree on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "storage.hpp"

namespace kelvoran::service {

enum class SessionVerdict {
  kAllowed,
  kUnknown,    // no such session
  kClosed,     // ended by its owner, by the reaper, or for lack of minutes
  kLocal,      // a local session: the service's model and recognition are not for it
  kNoMinutes,  // the owner's balance is used up
};

struct SessionUse {
  SessionVerdict verdict = SessionVerdict::kUnknown;
  std::int64_t balance = 0;  // the owner's balance after the charge
};

// How often, at most, a use with nothing to charge writes its sign of life
// (the reaper's limit is minutes): most checks only read.
inline constexpr std::int64_t kSignOfLifeEvery = 30;  // seconds

// A use of `session` as just read, with its owner's `balance` when read with it.
Result<SessionUse> UseSession(Storage& storage, const SessionRow& session, std::optional<std::int64_t> balance,
                              std::int64_t now);
// A use of the session with that id (a running stream's periodic check).
Result<SessionUse> UseSession(Storage& storage, std::string_view session_id, std::int64_t now);

// The words for a refused use, in the user's language.
std::string_view SessionRefusalText(SessionVerdict verdict);

}  // namespace kelvoran::service
