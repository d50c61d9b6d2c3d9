/*
 * Decides whether a use of a session's paid services may go on, charging the session on the way.
 * The overload that takes an id reads the session with its owner's balance and passes both to the
 * other, which answers from that read when it can and otherwise charges through the storage. The
 * verdict then selects the words of a refusal.
 */
#include "session_use.hpp"

namespace kelvoran::service {

Result<SessionUse> UseSession(Storage& storage, const SessionRow& session, std::optional<std::int64_t> balance,
                              std::int64_t now) {
  if (session.type != "remote") return SessionUse{SessionVerdict::kLocal, 0};
  if (!session.active) return SessionUse{SessionVerdict::kClosed, 0};
  // Nothing new to charge and a recent sign of life: the read is the answer.
  const std::int64_t due = MinutesDue(session.type, session.started_at, now);
  // Last seen at 100, a use at 129 only reads, while one at 130 goes on to the storage. Without a
  // balance this shortcut is closed.
  if (balance && due <= session.charged_minutes && now - session.last_seen_at < kSignOfLifeEvery) {
    return SessionUse{*balance > 0 ? SessionVerdict::kAllowed : SessionVerdict::kNoMinutes, *balance};
  }
  auto charged = storage.ChargeSession(session.id, due, false, now);
  if (!charged.ok()) return charged.error();
  if (!*charged) return SessionUse{SessionVerdict::kUnknown, 0};
  // The session may have ended since it was read, so the charged row decides. Closed comes before
  // the balance: an ended session with no minutes left answers kClosed.
  if (!(*charged)->active) return SessionUse{SessionVerdict::kClosed, (*charged)->balance};
  if ((*charged)->balance <= 0) return SessionUse{SessionVerdict::kNoMinutes, (*charged)->balance};
  return SessionUse{SessionVerdict::kAllowed, (*charged)->balance};
}

Result<SessionUse> UseSession(Storage& storage, std::string_view session_id, std::int64_t now) {
  auto found = storage.FindSessionWithBalance(session_id);
  if (!found.ok()) return found.error();
  if (!*found) return SessionUse{SessionVerdict::kUnknown, 0};
  return UseSession(storage, (*found)->first, (*found)->second, now);
}

std::string_view SessionRefusalText(SessionVerdict verdict) {
  switch (verdict) {
    case SessionVerdict::kAllowed: return "";
    case SessionVerdict::kUnknown: return "Сессия не найдена";
    case SessionVerdict::kClosed: return "Сессия завершена";
    case SessionVerdict::kLocal:
      return "Сессия офлайн-режима работает с собственной моделью пользователя: модель и распознавание сервиса ей недоступны";
    case SessionVerdict::kNoMinutes: return "Недостаточно средств";
  }
  return "";
}

}  // namespace kelvoran::service
