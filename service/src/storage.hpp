// Storage: everything the service keeps, behind one small interface.
//
// Two implementations: SQLite (embedded, the default) and PostgreSQL, for a
// deployment where several service instances share one database. No state
// lives only in an instance's memory: codes, tokens, sessions and balances are
// all here, and each operation that reads and then writes is one transaction,
// so two instances never hand out the same code twice or charge a minute twice.
//
// Every method is safe to call from several threads at once. Secrets (codes,
// tokens) arrive already hashed; the storage never sees them in the clear.
// Times are seconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace kelvoran::service {

struct NewUser {
  std::string login;
  std::string name;
  std::string email;
  std::string password_hash;
  std::int64_t balance = 0;  // minutes
};

struct User {
  std::int64_t id = 0;
  std::string login;
  std::string name;
  std::string email;
  std::string password_hash;
  std::int64_t balance = 0;  // minutes
};

// What an authorization code stands for.
struct CodeGrant {
  std::int64_t user_id = 0;
  std::string client_id;
  std::string redirect_uri;
  std::string scope;
  std::string code_challenge;  // PKCE (S256): the client proves it with the verifier; empty: none
};

// What an access or refresh token stands for.
struct TokenGrant {
  std::int64_t user_id = 0;
  std::string client_id;
  std::string scope;
  // The sign-in the token descends from: every token a refresh makes keeps its
  // family, and revoking the family ends them all.
  std::string family;
};

// A template as stored: its JSON text as the client sent it (without `id`,
// which is the row's), and its owner; public templates have none.
// What a one-use ticket stands for: a user, for one purpose (the payment
// page's link, its form).
struct TicketGrant {
  std::int64_t user_id = 0;
  std::string purpose;
};

struct TemplateRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> owner_id;
  std::string body;
};

struct SessionRow {
  std::string id;
  std::int64_t user_id = 0;
  std::string type;  // "remote" or "local"
  std::int64_t started_at = 0;
  std::int64_t charged_minutes = 0;
  bool active = true;
  std::int64_t last_seen_at = 0;  // its latest sign of life (opening, keep-alive, model call, speech)
};

struct ChargeResult {
  std::int64_t balance = 0;  // the owner's balance afterwards
  bool active = true;        // the session is still open
  std::int64_t charged_minutes = 0;  // the minutes charged for the session afterwards
};

// Minutes a session owes for its time up to `at`: for a remote session every
// minute it has begun (the first at once), for a local one none.
std::int64_t MinutesDue(std::string_view type, std::int64_t started_at, std::int64_t at);

class Storage {
 public:
  virtual ~Storage() = default;

  // Users. CreateUser answers nullopt when the login is taken.
  virtual Result<std::optional<std::int64_t>> CreateUser(const NewUser& user) = 0;
  virtual Result<std::optional<User>> FindUserByLogin(std::string_view login) = 0;
  virtual Result<std::optional<User>> FindUser(std::int64_t id) = 0;
  // Sets a balance; false when there is no such login.
  virtual Result<bool> SetBalance(std::string_view login, std::int64_t minutes) = 0;
  // Adds minutes and answers the new balance; nullopt when there is no such user.
  virtual Result<std::optional<std::int64_t>> AddBalance(std::int64_t user_id, std::int64_t minutes) = 0;

  // Authorization codes. TakeCode removes the code whatever it answers, so a
  // code works once; an expired one answers nullopt.
  virtual Status StoreCode(std::string_view code_hash, const CodeGrant& grant, std::int64_t expires_at) = 0;
  virtual Result<std::optional<CodeGrant>> TakeCode(std::string_view code_hash, std::int64_t now) = 0;

  // Tokens. An access token stays until it expires; a refresh token is taken
  // (removed) when it is used, which is what rotates it.
  virtual Status StoreAccessToken(std::string_view token_hash, const TokenGrant& grant, std::int64_t expires_at) = 0;
  virtual Result<std::optional<TokenGrant>> FindAccessToken(std::string_view token_hash, std::int64_t now) = 0;
  // The account an unexpired access token belongs to, in one query (every API call asks).
  virtual Result<std::optional<User>> FindUserByAccessToken(std::string_view token_hash, std::int64_t now) = 0;
  virtual Status StoreRefreshToken(std::string_view token_hash, const TokenGrant& grant, std::int64_t expires_at) = 0;
  virtual Result<std::optional<TokenGrant>> TakeRefreshToken(std::string_view token_hash, std::int64_t now) = 0;
  // Removes every access and refresh token of a family; answers how many there were.
  virtual Result<std::int64_t> RevokeFamily(std::string_view family) = 0;

  // Tickets: short-lived secrets that a browser page gets in place of a token.
  // TakeTicket removes the ticket whatever it answers, so a ticket works once;
  // an expired one answers nullopt.
  virtual Status StoreTicket(std::string_view ticket_hash, const TicketGrant& grant, std::int64_t expires_at) = 0;
  virtual Result<std::optional<TicketGrant>> TakeTicket(std::string_view ticket_hash, std::int64_t now) = 0;

  // Templates, each list in creation order.
  virtual Result<std::vector<TemplateRow>> ListPublicTemplates() = 0;
  virtual Result<std::vector<TemplateRow>> ListUserTemplates(std::int64_t owner_id) = 0;
  virtual Result<std::optional<TemplateRow>> FindTemplate(std::int64_t id) = 0;
  virtual Result<std::int64_t> CreateTemplate(std::optional<std::int64_t> owner_id, std::string_view body) = 0;
  // A user's own template, unless the user has `limit` of them already (nullopt).
  virtual Result<std::optional<std::int64_t>> CreateOwnTemplate(std::int64_t owner_id, std::string_view body,
                                                                std::int64_t limit) = 0;
  // False when there is no such template.
  virtual Result<bool> UpdateTemplate(std::int64_t id, std::string_view body) = 0;
  virtual Result<bool> DeleteTemplate(std::int64_t id) = 0;

  // Conversation sessions. The recognition token of a session is kept only as its hash.
  virtual Status CreateSession(const SessionRow& session, std::string_view iam_token_hash) = 0;
  virtual Result<std::optional<SessionRow>> FindSession(std::string_view id) = 0;
  virtual Result<std::optional<SessionRow>> FindSessionByIamToken(std::string_view iam_token_hash) = 0;
  // The session and its owner's balance, read together.
  virtual Result<std::optional<std::pair<SessionRow, std::int64_t>>> FindSessionWithBalance(std::string_view id) = 0;
  // One transaction: brings the minutes charged for the session up to
  // `due_minutes` (never lowering them), taking from the owner's balance no
  // more than it holds, moves its last sign of life up to `seen_at` (when
  // given; never back), and with `close` ends the session. A session that has
  // ended is neither charged nor changed. nullopt when there is no such session.
  virtual Result<std::optional<ChargeResult>> ChargeSession(std::string_view id, std::int64_t due_minutes, bool close,
                                                            std::optional<std::int64_t> seen_at = std::nullopt) = 0;
  // Open sessions whose last sign of life is older than `seen_before`, at most `limit`.
  virtual Result<std::vector<std::string>> IdleSessions(std::int64_t seen_before, std::size_t limit) = 0;
  // One transaction: ends the session if it is still open and has shown no
  // sign of life since before `seen_before`, charging what it owed at its last
  // sign of life. nullopt when it was not ended here (gone, closed, or alive).
  virtual Result<std::optional<ChargeResult>> CloseIdleSession(std::string_view id, std::int64_t seen_before) = 0;

  // Removes the codes, tokens and tickets that have expired; answers how many.
  virtual Result<std::int64_t> PruneExpired(std::int64_t now) = 0;

  // Once-only markers: true for the very first caller of a key, ever (seeding).
  virtual Result<bool> Claim(std::string_view key) = 0;
  // A value shared by every instance: stores `value` under `key` unless a value
  // is there already, and answers the stored one.
  virtual Result<std::string> GetOrPut(std::string_view key, std::string_view value) = 0;
};

// Opens (and creates or upgrades the schema of) "sqlite:PATH" or
// "postgresql://…" / "postgres://…" (with at most `connections` to PostgreSQL;
// 0: as many as the service's workers).
Result<std::unique_ptr<Storage>> OpenStorage(std::string_view url, std::size_t connections = 0);

}  // namespace kelvoran::service
