// PostgreSQL storage. A few connections in a pool; each call takes one, runs
// one read-committed transaction of prepared statements and gives it back.
// Several service instances may share the database: codes and refresh tokens
// are taken with DELETE … RETURNING, so only one caller gets a row, and a
// charge locks the session and then its owner (always in that order) before
// it reads them.
#include "postgres_storage.hpp"

#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <pqxx/pqxx>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvoran::service {
namespace {

// A new database is stamped with this number, and one with a higher number is refused. Raising it
// calls for another upgrade step in Initialize, next to the one for versions below 2.
constexpr int kSchemaVersion = 2;
// Taken while the schema is created, so that instances starting together do
// not race on CREATE … IF NOT EXISTS (which is not safe against itself).
constexpr long kSchemaLockKey = 0x6b656c76;  // "kelv"

// Run at every start. Tables that exist are skipped whole, so a column added here reaches new
// databases only; existing ones need it in an upgrade script as well.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  login TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  email TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  balance BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS codes (
  hash TEXT PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  client_id TEXT NOT NULL,
  redirect_uri TEXT NOT NULL,
  scope TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  code_challenge TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS access_tokens (
  hash TEXT PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  client_id TEXT NOT NULL,
  scope TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  family TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  hash TEXT PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  client_id TEXT NOT NULL,
  scope TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  family TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS tickets (
  hash TEXT PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  purpose TEXT NOT NULL,
  expires_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS templates (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  owner_id BIGINT REFERENCES users(id) ON DELETE CASCADE,
  body TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS templates_owner ON templates(owner_id);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  seq BIGINT GENERATED ALWAYS AS IDENTITY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  started_at BIGINT NOT NULL,
  charged_minutes BIGINT NOT NULL,
  active BOOLEAN NOT NULL,
  iam_token_hash TEXT NOT NULL,
  last_seen_at BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS sessions_iam_token ON sessions(iam_token_hash);
CREATE TABLE IF NOT EXISTS claims (
  key TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS shared_values (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// From the first schema to the second: PKCE on codes, token families (each
// token of before a family of its own), and the sessions' last sign of life
// (an old session's is its start).
constexpr const char* kUpgradeTo2 = R"sql(
ALTER TABLE codes ADD COLUMN IF NOT EXISTS code_challenge TEXT NOT NULL DEFAULT '';
ALTER TABLE access_tokens ADD COLUMN IF NOT EXISTS family TEXT NOT NULL DEFAULT '';
ALTER TABLE refresh_tokens ADD COLUMN IF NOT EXISTS family TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN IF NOT EXISTS last_seen_at BIGINT NOT NULL DEFAULT 0;
UPDATE sessions SET last_seen_at = started_at;
UPDATE access_tokens SET family = hash;
UPDATE refresh_tokens SET family = hash;
UPDATE meta SET value = '2' WHERE key = 'schema_version';
)sql";

// Indexes on the second schema's columns, once they exist.
constexpr const char* kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS access_tokens_family ON access_tokens(family);
CREATE INDEX IF NOT EXISTS refresh_tokens_family ON refresh_tokens(family);
CREATE INDEX IF NOT EXISTS sessions_open ON sessions(last_seen_at) WHERE active;
)sql";

// The readers below take columns by position, so the order here must match ReadUser. The
// user_by_access_token statement repeats the same order by hand.
#define USER_COLUMNS "SELECT id, login, name, email, password_hash, balance FROM users "
// The order must match ReadSession. The session_with_balance statement begins with the same seven
// columns and puts the balance after them.
#define SESSION_COLUMNS "SELECT id, user_id, type, started_at, charged_minutes, active, last_seen_at FROM sessions "

// Every statement, prepared on each connection of the pool under its name.
constexpr std::pair<const char*, const char*> kStatements[] = {
    {"create_user",
     "INSERT INTO users(login, name, email, password_hash, balance) VALUES($1, $2, $3, $4, $5) "
     "ON CONFLICT (login) DO NOTHING RETURNING id"},
    {"user_by_login", USER_COLUMNS "WHERE login = $1"},
    {"user_by_id", USER_COLUMNS "WHERE id = $1"},
    {"set_balance", "UPDATE users SET balance = $1 WHERE login = $2"},
    {"add_balance", "UPDATE users SET balance = balance + $1 WHERE id = $2 RETURNING balance"},
    {"store_code",
     "INSERT INTO codes(hash, user_id, client_id, redirect_uri, scope, expires_at, code_challenge) "
     "VALUES($1, $2, $3, $4, $5, $6, $7)"},
    {"take_code",
     "DELETE FROM codes WHERE hash = $1 RETURNING user_id, client_id, redirect_uri, scope, expires_at, code_challenge"},
    {"store_access_token",
     "INSERT INTO access_tokens(hash, user_id, client_id, scope, expires_at, family) VALUES($1, $2, $3, $4, $5, $6)"},
    {"find_access_token",
     "SELECT user_id, client_id, scope, family FROM access_tokens WHERE hash = $1 AND expires_at > $2"},
    {"user_by_access_token",
     "SELECT u.id, u.login, u.name, u.email, u.password_hash, u.balance FROM access_tokens t "
     "JOIN users u ON u.id = t.user_id WHERE t.hash = $1 AND t.expires_at > $2"},
    {"store_refresh_token",
     "INSERT INTO refresh_tokens(hash, user_id, client_id, scope, expires_at, family) VALUES($1, $2, $3, $4, $5, $6)"},
    {"take_refresh_token",
     "DELETE FROM refresh_tokens WHERE hash = $1 RETURNING user_id, client_id, scope, family, expires_at"},
    {"revoke_family_access", "DELETE FROM access_tokens WHERE family = $1"},
    {"revoke_family_refresh", "DELETE FROM refresh_tokens WHERE family = $1"},
    {"store_ticket", "INSERT INTO tickets(hash, user_id, purpose, expires_at) VALUES($1, $2, $3, $4)"},
    {"take_ticket", "DELETE FROM tickets WHERE hash = $1 RETURNING user_id, purpose, expires_at"},
    {"public_templates", "SELECT id, owner_id, body FROM templates WHERE owner_id IS NULL ORDER BY id"},
    {"user_templates", "SELECT id, owner_id, body FROM templates WHERE owner_id = $1 ORDER BY id"},
    {"find_template", "SELECT id, owner_id, body FROM templates WHERE id = $1"},
    {"create_template", "INSERT INTO templates(owner_id, body) VALUES($1, $2) RETURNING id"},
    // The owner's row is locked first, so two instances cannot both see room for the last one.
    {"lock_owner", "SELECT 1 FROM users WHERE id = $1 FOR NO KEY UPDATE"},
    {"count_own_templates", "SELECT COUNT(*) FROM templates WHERE owner_id = $1"},
    {"update_template", "UPDATE templates SET body = $1 WHERE id = $2"},
    {"delete_template", "DELETE FROM templates WHERE id = $1"},
    {"create_session",
     "INSERT INTO sessions(id, user_id, type, started_at, charged_minutes, active, iam_token_hash, last_seen_at) "
     "VALUES($1, $2, $3, $4, $5, $6, $7, $8)"},
    {"find_session", SESSION_COLUMNS "WHERE id = $1"},
    // Should one token serve several sessions, the open one wins, then the newest.
    {"find_session_by_iam_token", SESSION_COLUMNS "WHERE iam_token_hash = $1 ORDER BY active DESC, seq DESC LIMIT 1"},
    {"lock_session", SESSION_COLUMNS "WHERE id = $1 FOR NO KEY UPDATE"},
    {"session_with_balance",
     "SELECT s.id, s.user_id, s.type, s.started_at, s.charged_minutes, s.active, s.last_seen_at, u.balance "
     "FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.id = $1"},
    {"idle_sessions", "SELECT id FROM sessions WHERE active AND last_seen_at < $1 ORDER BY last_seen_at LIMIT $2"},
    {"lock_user_balance", "SELECT balance FROM users WHERE id = $1 FOR NO KEY UPDATE"},
    {"user_balance", "SELECT balance FROM users WHERE id = $1"},
    {"debit_user", "UPDATE users SET balance = balance - $1 WHERE id = $2"},
    {"charge_session", "UPDATE sessions SET charged_minutes = $1, active = $2, last_seen_at = $3 WHERE id = $4"},
    {"claim", "INSERT INTO claims(key) VALUES($1) ON CONFLICT DO NOTHING"},
    // One statement: a conflicting row is "updated" to itself and handed back.
    {"get_or_put",
     "INSERT INTO shared_values(key, value) VALUES($1, $2) "
     "ON CONFLICT (key) DO UPDATE SET value = shared_values.value RETURNING value"},
};

#undef USER_COLUMNS
#undef SESSION_COLUMNS

// Parameters go as text, which ends at a NUL byte and which PostgreSQL's TEXT
// cannot hold anyway: refuse such a value rather than store a truncated one.
std::string Text(std::string_view value) {
  // The callers use this inside the body they give to Run, so the exception rolls the transaction
  // back and comes out as an Error, not as a throw from the storage.
  if (value.find('\0') != std::string_view::npos) throw std::invalid_argument("a text value holds a NUL byte");
  return std::string(value);
}

// Fields are filled in the order of USER_COLUMNS; a column moved there without a change here would
// land in the wrong field.
User ReadUser(const pqxx::row& r) {
  return User{r[0].as<std::int64_t>(), r[1].as<std::string>(), r[2].as<std::string>(),
              r[3].as<std::string>(),  r[4].as<std::string>(), r[5].as<std::int64_t>()};
}

TemplateRow ReadTemplate(const pqxx::row& r) {
  TemplateRow row;
  row.id = r[0].as<std::int64_t>();
  // A NULL owner marks a public template and leaves `owner_id` empty.
  if (!r[1].is_null()) row.owner_id = r[1].as<std::int64_t>();
  row.body = r[2].as<std::string>();
  return row;
}

// Reads the first seven columns and ignores any that follow, so it serves the row with the balance
// as well.
SessionRow ReadSession(const pqxx::row& r) {
  return SessionRow{r[0].as<std::string>(),  r[1].as<std::int64_t>(), r[2].as<std::string>(),
                    r[3].as<std::int64_t>(), r[4].as<std::int64_t>(), r[5].as<bool>(),
                    r[6].as<std::int64_t>()};
}

// Wants user, client, scope and family in that order. The take_refresh_token statement returns its
// expiry after them for this reason.
TokenGrant ReadTokenGrant(const pqxx::row& r) {
  return TokenGrant{r[0].as<std::int64_t>(), r[1].as<std::string>(), r[2].as<std::string>(), r[3].as<std::string>()};
}

// The first row through `read`, or nothing when the result is empty. `T` has to be named at the
// call, since it appears only in the return type.
template <typename T, typename Read>
std::optional<T> First(const pqxx::result& result, Read read) {
  if (result.empty()) return std::nullopt;
  return read(result[0]);
}

// Most calls are one prepared statement handed to Run, which supplies the connection, the
// transaction, the commit and the error text. "Not found" is an empty optional or false inside a
// successful Result; an Error means that the database call itself failed.
class PostgresStorage final : public Storage {
 public:
  // At least one connection is allowed: with a limit of zero, Acquire would wait for ever.
  PostgresStorage(std::string url, std::size_t pool_size) : url_(std::move(url)), pool_size_(std::max<std::size_t>(1, pool_size)) {}

  // Opens the first connection and creates the schema when it is missing.
  Status Initialize() {
    // All of it is one transaction, and PostgreSQL rolls back table changes too, so a failure part
    // way leaves the database as it was.
    return Exec("creating the schema", [](pqxx::work& tx) {
      // The lock lasts until the transaction ends, by commit or rollback, so there is no unlock to
      // forget. A second instance waits here and then finds the schema made.
      tx.exec_params("SELECT pg_advisory_xact_lock($1)", kSchemaLockKey);
      tx.exec(kSchema);
      // Only a database without a version row gets the current number. One at version 1 keeps its
      // "1", which is what lets the check below see that it needs the upgrade.
      tx.exec_params("INSERT INTO meta(key, value) VALUES('schema_version', $1) ON CONFLICT DO NOTHING",
                     std::to_string(kSchemaVersion));
      const auto version = tx.exec("SELECT value FROM meta WHERE key = 'schema_version'")[0][0].as<long>();
      // The throw also undoes what was run above, so a newer database is left unchanged by an
      // older program.
      if (version > kSchemaVersion) {
        throw std::runtime_error("the database has schema version " + std::to_string(version) +
                                 ", newer than this program's " + std::to_string(kSchemaVersion));
      }
      // A new database reads 2 and skips this. One at version 1 gets its columns and ends with the
      // row set to "2", so the step runs once.
      if (version < 2) tx.exec(kUpgradeTo2);
      // This must follow the upgrade: the indexes name `family` and `last_seen_at`, which a
      // version 1 table does not have before it.
      tx.exec(kIndexes);
    });
  }

  // An empty optional means that the login is taken: ON CONFLICT DO NOTHING then inserts nothing
  // and returns no row. Two callers racing for one login are settled by the unique column.
  Result<std::optional<std::int64_t>> CreateUser(const NewUser& user) override {
    return Run("creating a user", [&](pqxx::work& tx) {
      const auto r = tx.exec_prepared("create_user", Text(user.login), Text(user.name), Text(user.email),
                                      Text(user.password_hash), user.balance);
      return First<std::int64_t>(r, [](const pqxx::row& row) { return row[0].as<std::int64_t>(); });
    });
  }

  Result<std::optional<User>> FindUserByLogin(std::string_view login) override {
    return Run("finding a user",
               [&](pqxx::work& tx) { return First<User>(tx.exec_prepared("user_by_login", Text(login)), ReadUser); });
  }

  Result<std::optional<User>> FindUser(std::int64_t id) override {
    return Run("finding a user",
               [&](pqxx::work& tx) { return First<User>(tx.exec_prepared("user_by_id", id), ReadUser); });
  }

  // Replaces the balance outright; false means that no user has this login.
  Result<bool> SetBalance(std::string_view login, std::int64_t minutes) override {
    return Run("setting a balance", [&](pqxx::work& tx) {
      return tx.exec_prepared("set_balance", minutes, Text(login)).affected_rows() > 0;
    });
  }

  // The sum is made inside the UPDATE, so top-ups at the same moment do not overwrite each other:
  // from 10, adding 30 and 60 ends at 100. An empty optional means that there is no such user.
  Result<std::optional<std::int64_t>> AddBalance(std::int64_t user_id, std::int64_t minutes) override {
    return Run("adding to a balance", [&](pqxx::work& tx) {
      return First<std::int64_t>(tx.exec_prepared("add_balance", minutes, user_id),
                                 [](const pqxx::row& row) { return row[0].as<std::int64_t>(); });
    });
  }

  Status StoreCode(std::string_view code_hash, const CodeGrant& grant, std::int64_t expires_at) override {
    return Exec("storing a code", [&](pqxx::work& tx) {
      tx.exec_prepared("store_code", Text(code_hash), grant.user_id, Text(grant.client_id), Text(grant.redirect_uri),
                       Text(grant.scope), expires_at, Text(grant.code_challenge));
    });
  }

  // The row is deleted before its expiry is looked at, and the transaction commits either way, so
  // a code is used up by its first presentation even when it comes too late. The caller cannot
  // tell an unknown code from an expired one.
  Result<std::optional<CodeGrant>> TakeCode(std::string_view code_hash, std::int64_t now) override {
    return Run("taking a code", [&](pqxx::work& tx) -> std::optional<CodeGrant> {
      const auto r = tx.exec_prepared("take_code", Text(code_hash));
      // The moment of expiry itself is too late: with expires_at 100, a call at 99 gets the grant
      // and one at 100 does not. Emptiness is tested first because there is no row 0 to read
      // otherwise.
      if (r.empty() || r[0][4].as<std::int64_t>() <= now) return std::nullopt;
      // Column 4 is the expiry, already used above, so the challenge comes from column 5.
      return CodeGrant{r[0][0].as<std::int64_t>(), r[0][1].as<std::string>(), r[0][2].as<std::string>(),
                       r[0][3].as<std::string>(), r[0][5].as<std::string>()};
    });
  }

  Status StoreAccessToken(std::string_view token_hash, const TokenGrant& grant, std::int64_t expires_at) override {
    return Exec("storing an access token", [&](pqxx::work& tx) {
      tx.exec_prepared("store_access_token", Text(token_hash), grant.user_id, Text(grant.client_id), Text(grant.scope),
                       expires_at, Text(grant.family));
    });
  }

  // The statement leaves out expired tokens itself. Their rows stay in the table until
  // PruneExpired removes them.
  Result<std::optional<TokenGrant>> FindAccessToken(std::string_view token_hash, std::int64_t now) override {
    return Run("finding an access token", [&](pqxx::work& tx) {
      return First<TokenGrant>(tx.exec_prepared("find_access_token", Text(token_hash), now), ReadTokenGrant);
    });
  }

  // Joins the token to its user in one statement, so a caller that needs only the user makes one
  // call instead of two.
  Result<std::optional<User>> FindUserByAccessToken(std::string_view token_hash, std::int64_t now) override {
    return Run("finding a token's user", [&](pqxx::work& tx) {
      return First<User>(tx.exec_prepared("user_by_access_token", Text(token_hash), now), ReadUser);
    });
  }

  Status StoreRefreshToken(std::string_view token_hash, const TokenGrant& grant, std::int64_t expires_at) override {
    return Exec("storing a refresh token", [&](pqxx::work& tx) {
      tx.exec_prepared("store_refresh_token", Text(token_hash), grant.user_id, Text(grant.client_id), Text(grant.scope),
                       expires_at, Text(grant.family));
    });
  }

  // Works like TakeCode: taking deletes the token, expired or not, so it cannot be presented a
  // second time.
  Result<std::optional<TokenGrant>> TakeRefreshToken(std::string_view token_hash, std::int64_t now) override {
    return Run("taking a refresh token", [&](pqxx::work& tx) -> std::optional<TokenGrant> {
      const auto r = tx.exec_prepared("take_refresh_token", Text(token_hash));
      if (r.empty() || r[0][4].as<std::int64_t>() <= now) return std::nullopt;
      return ReadTokenGrant(r[0]);
    });
  }

  Result<std::int64_t> RevokeFamily(std::string_view family) override {
    // An empty family is the column's default. Without this return the statements would delete
    // every token stored with no family.
    if (family.empty()) return std::int64_t{0};  // no family, nothing to revoke
    return Run("revoking a token family", [&](pqxx::work& tx) {
      const std::string f = Text(family);
      // Both deletes commit together, so the access tokens of a family do not outlive its refresh
      // tokens through a failure in between. The result counts both: 2 access tokens and 1 refresh
      // token give 3.
      return static_cast<std::int64_t>(tx.exec_prepared("revoke_family_access", f).affected_rows() +
                                       tx.exec_prepared("revoke_family_refresh", f).affected_rows());
    });
  }

  Status StoreTicket(std::string_view ticket_hash, const TicketGrant& grant, std::int64_t expires_at) override {
    return Exec("storing a ticket", [&](pqxx::work& tx) {
      tx.exec_prepared("store_ticket", Text(ticket_hash), grant.user_id, Text(grant.purpose), expires_at);
    });
  }

  // The ticket is used up whatever its purpose; the purpose is handed back for the caller to
  // compare.
  Result<std::optional<TicketGrant>> TakeTicket(std::string_view ticket_hash, std::int64_t now) override {
    return Run("taking a ticket", [&](pqxx::work& tx) -> std::optional<TicketGrant> {
      const auto r = tx.exec_prepared("take_ticket", Text(ticket_hash));
      if (r.empty() || r[0][2].as<std::int64_t>() <= now) return std::nullopt;
      return TicketGrant{r[0][0].as<std::int64_t>(), r[0][1].as<std::string>()};
    });
  }

  Result<std::vector<TemplateRow>> ListPublicTemplates() override {
    return Run("listing templates", [&](pqxx::work& tx) { return Templates(tx.exec_prepared("public_templates")); });
  }

  Result<std::vector<TemplateRow>> ListUserTemplates(std::int64_t owner_id) override {
    return Run("listing templates",
               [&](pqxx::work& tx) { return Templates(tx.exec_prepared("user_templates", owner_id)); });
  }

  Result<std::optional<TemplateRow>> FindTemplate(std::int64_t id) override {
    return Run("finding a template",
               [&](pqxx::work& tx) { return First<TemplateRow>(tx.exec_prepared("find_template", id), ReadTemplate); });
  }

  // No owner makes a public template. This way of creating one has no limit; CreateOwnTemplate is
  // the one that counts.
  Result<std::int64_t> CreateTemplate(std::optional<std::int64_t> owner_id, std::string_view body) override {
    return Run("creating a template", [&](pqxx::work& tx) {
      const auto r = owner_id ? tx.exec_prepared("create_template", *owner_id, Text(body))
                              : tx.exec_prepared("create_template", nullptr, Text(body));
      return r.at(0)[0].as<std::int64_t>();
    });
  }

  // An empty optional stands for two cases, an unknown owner and a full quota. With a limit of 20,
  // an owner of 19 templates gets one more and an owner of 20 gets none.
  Result<std::optional<std::int64_t>> CreateOwnTemplate(std::int64_t owner_id, std::string_view body,
                                                        std::int64_t limit) override {
    return Run("creating a template", [&](pqxx::work& tx) -> std::optional<std::int64_t> {
      // The lock has to come before the count. A second call for the same owner waits here until
      // the first commits, and its count, a new statement under read committed, then includes the
      // first one's row. This lock mode still lets other transactions insert rows that refer to
      // the user.
      if (tx.exec_prepared("lock_owner", owner_id).empty()) return std::nullopt;
      if (tx.exec_prepared("count_own_templates", owner_id).at(0)[0].as<std::int64_t>() >= limit) return std::nullopt;
      return tx.exec_prepared("create_template", owner_id, Text(body)).at(0)[0].as<std::int64_t>();
    });
  }

  // Goes by the id alone and does not look at the owner. False means that there is no such
  // template.
  Result<bool> UpdateTemplate(std::int64_t id, std::string_view body) override {
    return Run("updating a template",
               [&](pqxx::work& tx) { return tx.exec_prepared("update_template", Text(body), id).affected_rows() > 0; });
  }

  Result<bool> DeleteTemplate(std::int64_t id) override {
    return Run("deleting a template",
               [&](pqxx::work& tx) { return tx.exec_prepared("delete_template", id).affected_rows() > 0; });
  }

  Status CreateSession(const SessionRow& session, std::string_view iam_token_hash) override {
    return Exec("creating a session", [&](pqxx::work& tx) {
      // The last sign of life is never stored earlier than the start: a session started at 1000
      // with last_seen_at 0 is stored with 1000. Otherwise it would be listed as idle as soon as
      // it began.
      tx.exec_prepared("create_session", Text(session.id), session.user_id, Text(session.type), session.started_at,
                       session.charged_minutes, session.active, Text(iam_token_hash),
                       std::max(session.last_seen_at, session.started_at));
    });
  }

  Result<std::optional<SessionRow>> FindSession(std::string_view id) override {
    return Run("finding a session", [&](pqxx::work& tx) {
      return First<SessionRow>(tx.exec_prepared("find_session", Text(id)), ReadSession);
    });
  }

  Result<std::optional<SessionRow>> FindSessionByIamToken(std::string_view iam_token_hash) override {
    return Run("finding a session", [&](pqxx::work& tx) {
      return First<SessionRow>(tx.exec_prepared("find_session_by_iam_token", Text(iam_token_hash)), ReadSession);
    });
  }

  // The session and the balance come from one statement, so they belong to the same moment; two
  // separate calls could have a charge between them.
  Result<std::optional<std::pair<SessionRow, std::int64_t>>> FindSessionWithBalance(std::string_view id) override {
    return Run("finding a session", [&](pqxx::work& tx) -> std::optional<std::pair<SessionRow, std::int64_t>> {
      const auto r = tx.exec_prepared("session_with_balance", Text(id));
      if (r.empty()) return std::nullopt;
      // Column 7 is the balance, right after the seven that ReadSession takes.
      return std::pair<SessionRow, std::int64_t>(ReadSession(r[0]), r[0][7].as<std::int64_t>());
    });
  }

  // `due_minutes` is the total owed since the session began, not an increase, so repeating a call
  // with the same total costs nothing more. Without `seen_at` a zero is passed on, which leaves
  // the stored last sign of life as it is.
  Result<std::optional<ChargeResult>> ChargeSession(std::string_view id, std::int64_t due_minutes, bool close,
                                                    std::optional<std::int64_t> seen_at) override {
    return Run("charging a session", [&](pqxx::work& tx) {
      return ChargeLocked(tx, Text(id), [&](const SessionRow&) { return due_minutes; }, close, seen_at.value_or(0));
    });
  }

  // Gives the longest idle sessions first, at most `limit` of them. Nothing is locked, so a
  // session may have come back to life by the time it is handled; CloseIdleSession checks again.
  Result<std::vector<std::string>> IdleSessions(std::int64_t seen_before, std::size_t limit) override {
    return Run("listing idle sessions", [&](pqxx::work& tx) {
      std::vector<std::string> ids;
      for (const auto& row : tx.exec_prepared("idle_sessions", seen_before, static_cast<std::int64_t>(limit))) {
        ids.push_back(row[0].as<std::string>());
      }
      return ids;
    });
  }

  // Charges up to the last sign of life, not up to now, so the idle time itself costs nothing. An
  // empty optional means that the session is unknown, already closed or seen again since.
  Result<std::optional<ChargeResult>> CloseIdleSession(std::string_view id, std::int64_t seen_before) override {
    return Run("closing an idle session", [&](pqxx::work& tx) -> std::optional<ChargeResult> {
      const std::string session_id = Text(id);
      // Locked and read again here: a keep-alive on another instance may have come in meanwhile.
      const auto row = tx.exec_prepared("lock_session", session_id);
      if (row.empty()) return std::nullopt;
      const SessionRow s = ReadSession(row[0]);
      // The bound agrees with the idle_sessions statement: with seen_before 500, a session last
      // seen at 499 is closed and one seen at 500 is kept.
      if (!s.active || s.last_seen_at >= seen_before) return std::nullopt;
      // ChargeLocked locks the session again, which is granted at once because this transaction
      // already holds the row.
      return ChargeLocked(
          tx, session_id, [](const SessionRow& r) { return MinutesDue(r.type, r.started_at, r.last_seen_at); }, true, 0);
    });
  }

  // Removes what has expired at `now` or earlier, the same boundary by which lookups and takes
  // refuse a row, so nothing still usable is deleted. The result is the total over the four
  // tables.
  Result<std::int64_t> PruneExpired(std::int64_t now) override {
    return Run("removing expired codes, tokens and tickets", [&](pqxx::work& tx) {
      std::int64_t removed = 0;
      for (const char* sql : {"DELETE FROM codes WHERE expires_at <= $1", "DELETE FROM access_tokens WHERE expires_at <= $1",
                              "DELETE FROM refresh_tokens WHERE expires_at <= $1",
                              "DELETE FROM tickets WHERE expires_at <= $1"}) {
        removed += static_cast<std::int64_t>(tx.exec_params(sql, now).affected_rows());
      }
      return removed;
    });
  }

  // True for the one caller whose insert made the row, false for later ones. No statement here
  // deletes claims, so a key once claimed stays claimed.
  Result<bool> Claim(std::string_view key) override {
    return Run("claiming a marker",
               [&](pqxx::work& tx) { return tx.exec_prepared("claim", Text(key)).affected_rows() > 0; });
  }

  // The first value stored under a key wins: after "a" is stored, a call with "b" gets "a" back.
  // DO NOTHING would return no row on a conflict, hence the update of the row to its own value.
  Result<std::string> GetOrPut(std::string_view key, std::string_view value) override {
    return Run("storing a shared value", [&](pqxx::work& tx) {
      return tx.exec_prepared("get_or_put", Text(key), Text(value)).at(0)[0].as<std::string>();
    });
  }

 private:
  using Connection = std::unique_ptr<pqxx::connection>;

  static std::vector<TemplateRow> Templates(const pqxx::result& r) {
    std::vector<TemplateRow> rows;
    rows.reserve(r.size());
    for (const auto& row : r) rows.push_back(ReadTemplate(row));
    return rows;
  }

  // The charge of a session inside a transaction: the session is locked, then
  // its owner (always in that order); `due_of` tells from the session's row
  // what it owes. Minutes charged never go down, and the balance gives no more
  // than it holds: a minute it could not pay for counts as charged (the
  // session ends for lack of minutes anyway).
  template <typename Due>
  static std::optional<ChargeResult> ChargeLocked(pqxx::work& tx, const std::string& id, Due due_of, bool close,
                                                  std::int64_t seen_at) {
    // The lock makes charges of one session queue up: the second reads the minutes the first has
    // already written, so the same minutes are not taken twice.
    const auto row = tx.exec_prepared("lock_session", id);
    if (row.empty()) return std::nullopt;
    const SessionRow s = ReadSession(row[0]);
    // A closed session is charged nothing more. The balance is only reported, so it is read
    // without a lock.
    if (!s.active) {
      return ChargeResult{tx.exec_prepared("user_balance", s.user_id).at(0)[0].as<std::int64_t>(), false,
                          s.charged_minutes};
    }
    // Locking the balance matters when the user's other sessions are charged at the same time:
    // without it both could take from the same remaining minutes.
    const auto balance = tx.exec_prepared("lock_user_balance", s.user_id).at(0)[0].as<std::int64_t>();
    // A total lower than what was charged before is raised to it, so a late or repeated call
    // cannot lower the count.
    const std::int64_t due = std::max(due_of(s), s.charged_minutes);
    // With 5 minutes charged, 8 due and a balance of 2, the difference is 3 but only 2 are taken;
    // the balance ends at 0 and the session counts 8 as charged. A negative balance gives an upper
    // bound of 0, which also keeps the bounds of clamp in order.
    const std::int64_t take = std::clamp<std::int64_t>(due - s.charged_minutes, 0, std::max<std::int64_t>(balance, 0));
    if (take > 0) tx.exec_prepared("debit_user", take, s.user_id);
    const std::int64_t charged = due;  // what the balance could not give is not owed later
    // Runs even when nothing was taken, since the active flag and the last sign of life may still
    // change. The latter only moves forward.
    tx.exec_prepared("charge_session", charged, !close, std::max(s.last_seen_at, seen_at), id);
    // The session is reported as active unless `close` was asked for, even at a balance of 0;
    // ending it for lack of minutes is up to the caller.
    return ChargeResult{balance - take, !close, charged};
  }

  // A connection out of the pool; back into it when done, unless it broke.
  struct Lease {
    // Nothing returns the connection by itself: whoever holds a lease must end it with exactly one
    // Release or Drop, or its place in the pool stays taken.
    Connection connection;
    bool reused = false;  // it had served before: it may have broken while idle
  };

  // Gives an idle connection when there is one, else opens a new one while the pool has room, else
  // waits with no time limit. So a body given to Run must not call the storage again: with a pool
  // of one it would wait for itself.
  Result<Lease> Acquire() {
    Connection connection;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return !idle_.empty() || open_ < pool_size_; });
      if (!idle_.empty()) {
        // The connection returned last is taken first.
        connection = std::move(idle_.back());
        idle_.pop_back();
      } else {
        // The place is counted before the connection exists, because connecting happens outside
        // the lock. Counting it afterwards would let several callers pass the limit together.
        ++open_;
      }
    }
    // A null pointer here means a new place rather than an idle connection. The check is made
    // without holding the mutex, as the connection already belongs to this caller.
    if (connection && !Closed(*connection)) return Lease{std::move(connection), true};
    connection.reset();  // one the server closed makes way for a new one
    try {
      // Takes over the place already counted, whether that place is new or belonged to a
      // connection the server closed, so `open_` does not change on success.
      connection = std::make_unique<pqxx::connection>(url_);
      for (const auto& [name, sql] : kStatements) connection->prepare(name, sql);
      return Lease{std::move(connection), false};
    } catch (const std::exception& e) {
      // A failed connection or preparation gives the place back; otherwise each failure would
      // shrink the pool until callers waited for ever.
      Drop();
      return Error(std::string("cannot connect to PostgreSQL: ") + e.what());
    }
  }

  // An idle connection has nothing to read unless the server closed it (or
  // sent the notice that it is about to). Finding that out here, rather than
  // from a failed BEGIN, also spares libpqxx 6.4 a path where it leaks the
  // failed result.
  static bool Closed(const pqxx::connection& connection) {
    // The timeout of 0 only looks and does not wait. Any result but 0, data to read or an error of
    // poll itself, counts as closed, and so does a negative descriptor.
    pollfd socket{connection.sock(), POLLIN, 0};
    return socket.fd < 0 || ::poll(&socket, 1, 0) != 0;
  }

  void Release(Connection connection) {
    {
      std::lock_guard lock(mu_);
      // `open_` stays the same, since it counts idle connections too.
      idle_.push_back(std::move(connection));
    }
    // One connection came back, so one waiter is enough. It is woken after the mutex is released
    // and need not wait for it.
    ready_.notify_one();
  }

  // Forgets a connection that broke or never opened, making room for a new one.
  void Drop() {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    // The freed place lets one waiter open a connection of its own.
    ready_.notify_one();
  }

  // Runs `body` in a transaction of its own and commits it. A connection that
  // broke is dropped; if it had been idle in the pool (and the server closed
  // it just after the check in Acquire), the call is tried once more on a new
  // one: nothing was committed, since a transaction whose COMMIT may have gone
  // through throws in_doubt_error instead.
  template <typename Body>
  auto Run(const char* what, Body&& body) -> Result<std::invoke_result_t<Body&, pqxx::work&>> {
    // At most two rounds: the only `continue` asks for attempt 0.
    for (int attempt = 0;; ++attempt) {
      auto lease = Acquire();
      if (!lease) return Error::Wrap(std::string("postgresql: ") + what + ": ", lease.error());
      try {
        // Declared inside the try block, so it is destroyed, and an uncommitted transaction rolled
        // back, before a handler below deals with the connection.
        pqxx::work tx(*lease->connection);
        auto value = body(tx);
        tx.commit();
        Release(std::move(lease->connection));
        return value;
      } catch (const pqxx::broken_connection& e) {
        // This handler must stand before the one for std::exception, which would catch a broken
        // connection as well.
        Drop();
        // The body may run a second time from the start, so it must not move from what it captured
        // or change anything outside the transaction. A connection opened just now that breaks is
        // not tried again.
        if (attempt == 0 && lease->reused) continue;
        return Error(std::string("postgresql: ") + what + ": the connection broke: " + e.what());
      } catch (const std::exception& e) {
        // The transaction rolled back when it went out of scope; the connection is fine.
        if (lease->connection->is_open()) {
          // A refused statement or a throw from the body, such as the one in Text, does not cost
          // the pool its connection.
          Release(std::move(lease->connection));
        } else {
          Drop();
        }
        return Error(std::string("postgresql: ") + what + ": " + e.what());
      }
    }
  }

  // For bodies that return nothing. Run needs a value to put into its Result, so a `true` stands
  // in and only the error is passed on.
  template <typename Body>
  Status Exec(const char* what, Body&& body) {
    auto done = Run(what, [&](pqxx::work& tx) {
      body(tx);
      return true;
    });
    if (!done) return done.error();
    return {};
  }

  const std::string url_;
  const std::size_t pool_size_;
  // Guards `idle_` and `open_`. It is held only to change them, not while connecting or running a
  // query.
  std::mutex mu_;
  // Signalled when a connection comes back or a place becomes free, the two things that Acquire
  // waits for.
  std::condition_variable ready_;
  // Connections not in use at the moment; one that is leased out is owned by its lease.
  std::vector<Connection> idle_;
  std::size_t open_ = 0;  // connections in use or idle
};

}  // namespace

// Initialize makes the first connection, so an unreachable server or a schema that is too new is
// reported here and no storage is returned. Further connections are opened when calls overlap.
Result<std::unique_ptr<Storage>> OpenPostgresStorage(const std::string& url, std::size_t pool_size) {
  auto storage = std::make_unique<PostgresStorage>(url, pool_size);
  if (auto s = storage->Initialize(); !s) return s.error();
  return std::unique_ptr<Storage>(std::move(storage));
}

}  // namespace kelvoran::service
