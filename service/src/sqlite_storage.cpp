// SQLite storage. One connection, guarded by a mutex: the service calls from a
// few io threads and each call is short. The journal is a write-ahead log, so
// a process killed mid-write leaves a database that opens with every committed
// transaction in it; synchronous=NORMAL may lose the last commits on a power
// cut, never on a crash of the process. Several processes may share the file:
// every read-then-write is one BEGIN IMMEDIATE transaction or one statement,
// and a writer waits up to busy_timeout for another to finish.
#include "sqlite_storage.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace kelvoran::service {
namespace {

constexpr int kSchemaVersion = 2;
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  login TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  email TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  balance INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS codes (
  hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  client_id TEXT NOT NULL,
  redirect_uri TEXT NOT NULL,
  scope TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  code_challenge TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS access_tokens (
  hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  client_id TEXT NOT NULL,
  scope TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  family TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  client_id TEXT NOT NULL,
  scope TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  family TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS tickets (
  hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  purpose TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS templates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_id INTEGER REFERENCES users(id) ON DELETE CASCADE,
  body TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS templates_owner ON templates(owner_id);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  charged_minutes INTEGER NOT NULL,
  active INTEGER NOT NULL,
  iam_token_hash TEXT NOT NULL,
  last_seen_at INTEGER NOT NULL DEFAULT 0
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
ALTER TABLE codes ADD COLUMN code_challenge TEXT NOT NULL DEFAULT '';
ALTER TABLE access_tokens ADD COLUMN family TEXT NOT NULL DEFAULT '';
ALTER TABLE refresh_tokens ADD COLUMN family TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN last_seen_at INTEGER NOT NULL DEFAULT 0;
UPDATE sessions SET last_seen_at = started_at;
UPDATE access_tokens SET family = hash;
UPDATE refresh_tokens SET family = hash;
UPDATE meta SET value = '2' WHERE key = 'schema_version';
)sql";

// Indexes on the second schema's columns, once they exist.
constexpr const char* kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS access_tokens_family ON access_tokens(family);
CREATE INDEX IF NOT EXISTS refresh_tokens_family ON refresh_tokens(family);
CREATE INDEX IF NOT EXISTS sessions_open ON sessions(last_seen_at) WHERE active = 1;
)sql";

// sqlite3_errmsg describes the connection's latest failure, so call this right after the failing
// call, before anything else uses `db`.
Error SqliteError(sqlite3* db, std::string_view what) {
  return Error("sqlite: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// One use of a cached prepared statement: binds parameters in order, steps,
// reads columns, and resets the statement when it goes out of scope.
class Query {
 public:
  // A null `stmt` is one that failed to compile: every Step answers that error.
  Query(sqlite3* db, sqlite3_stmt* stmt, std::string prepare_error = {})
      : db_(db), stmt_(stmt), prepare_error_(std::move(prepare_error)) {}
  // The statement outlives this object in the cache. The reset ends its hold on the database, and
  // clearing the bindings keeps one call's values out of the next. Methods declare the lock before
  // their Query, so this runs while the mutex is still held.
  ~Query() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // A copy would share the cached statement, and the first of the two to die would reset it under
  // the other.
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // SQLite numbers parameters from 1, hence the increment before use. The order of the Bind calls
  // must match the order of the question marks.
  Query& Bind(std::int64_t value) { return Check(stmt_ ? sqlite3_bind_int64(stmt_, ++bound_, value) : SQLITE_OK); }
  Query& Bind(bool value) { return Bind(static_cast<std::int64_t>(value ? 1 : 0)); }
  Query& Bind(std::string_view value) {
    // A null pointer would bind SQL NULL: an empty view is an empty string.
    const char* data = value.data() != nullptr ? value.data() : "";
    if (stmt_ == nullptr) return *this;
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view may end before
    // Step. The explicit length means the view needs no terminating zero.
    return Check(sqlite3_bind_text64(stmt_, ++bound_, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  // An empty optional becomes SQL NULL, which is how a template without an owner is stored.
  Query& Bind(std::optional<std::int64_t> value) {
    if (value) return Bind(*value);
    return Check(stmt_ ? sqlite3_bind_null(stmt_, ++bound_) : SQLITE_OK);
  }

  // True with a row to read, false when the statement is done.
  Result<bool> Step() {
    if (stmt_ == nullptr) return Error("sqlite: " + prepare_error_);
    // A failed bind would leave its parameter NULL, so the statement is not run at all.
    if (bind_error_ != SQLITE_OK)
      return Error(std::string("sqlite: binding a parameter: ") + sqlite3_errstr(bind_error_));
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // sqlite3_sql gives the text with its question marks, so the bound hashes are not written into
    // the error.
    return SqliteError(db_, sqlite3_sql(stmt_));
  }
  // Runs a statement that answers no rows.
  Status Run() {
    // One step carries a statement without rows to its end. A statement with RETURNING goes
    // through One or Take instead, which step until it is done.
    auto row = Step();
    if (!row) return row.error();
    return {};
  }

  // Columns count from 0, unlike parameters. The readers are valid only after a Step that answered
  // true, and until the next one.
  std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string Text(int column) const {
    // The text is fetched before its length: sqlite3_column_text may convert the value, and
    // sqlite3_column_bytes then counts the converted bytes.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return data != nullptr ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                           : std::string();
  }
  // Rows changed by the statement just run.
  std::int64_t Changes() const { return sqlite3_changes64(db_); }

 private:
  Query& Check(int rc) {
    // The first failure is kept, so a chain of Bind calls needs no checks between them and Step
    // reports the original cause.
    if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
    return *this;
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::string prepare_error_;
  int bound_ = 0;
  int bind_error_ = SQLITE_OK;
};

CodeGrant ReadCodeGrant(const Query& q) {
  return CodeGrant{q.Int(0), q.Text(1), q.Text(2), q.Text(3), q.Text(5)};
}
TokenGrant ReadTokenGrant(const Query& q) {
  return TokenGrant{q.Int(0), q.Text(1), q.Text(2), q.Text(3)};
}

// FindUserByAccessToken spells out its own column list for the join; it has to stay in step with
// kUserColumns.
User ReadUser(const Query& q) {
  return User{q.Int(0), q.Text(1), q.Text(2), q.Text(3), q.Text(4), q.Int(5)};
}

TemplateRow ReadTemplate(const Query& q) {
  TemplateRow row;
  row.id = q.Int(0);
  // Int would turn NULL into 0, and a public template would seem to belong to user 0.
  if (!q.IsNull(1)) row.owner_id = q.Int(1);
  row.body = q.Text(2);
  return row;
}

SessionRow ReadSession(const Query& q) {
  return SessionRow{q.Text(0), q.Int(1), q.Text(2), q.Int(3), q.Int(4), q.Int(5) != 0, q.Int(6)};
}

constexpr const char* kUserColumns = "SELECT id, login, name, email, password_hash, balance FROM users ";
constexpr const char* kSessionColumns =
    "SELECT id, user_id, type, started_at, charged_minutes, active, last_seen_at FROM sessions ";

class SqliteStorage final : public Storage {
 public:
  // Takes ownership of `db`, which the destructor closes.
  explicit SqliteStorage(sqlite3* db) : db_(db) {}
  ~SqliteStorage() override {
    // Statements go first: sqlite3_close refuses with SQLITE_BUSY, and leaves the connection open,
    // while one of them remains.
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

  // Sets the connection up and creates the schema when it is missing.
  Status Initialize() {
    std::lock_guard lock(mu_);
    auto exec = [&](const char* sql) -> Status {
      char* message = nullptr;
      if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
      Error error("sqlite: " + std::string(message != nullptr ? message : sqlite3_errmsg(db_)));
      sqlite3_free(message);
      return error;
    };
    if (sqlite3_busy_timeout(db_, kBusyTimeoutMs) != SQLITE_OK) return SqliteError(db_, "setting busy_timeout");
    // journal_mode answers the mode it ended up in: a file that cannot hold a
    // write-ahead log (some network file systems) stays in its old mode.
    {
      auto mode = Use("PRAGMA journal_mode=WAL");
      auto row = mode.Step();
      if (!row) return row.error();
      if (!*row || mode.Text(0) != "wal") return Error("sqlite: the database cannot use a write-ahead log");
    }
    if (auto s = exec("PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"); !s) return s;

    if (auto s = exec("BEGIN IMMEDIATE"); !s) return s;
    Status done = [&]() -> Status {
      if (auto s = exec(kSchema); !s) return s;
      auto put = Use("INSERT INTO meta(key, value) VALUES('schema_version', ?) ON CONFLICT DO NOTHING");
      if (auto s = put.Bind(static_cast<std::int64_t>(kSchemaVersion)).Run(); !s) return s;
      auto get = Use("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'schema_version'");
      auto row = get.Step();
      if (!row) return row.error();
      const std::int64_t version = *row ? get.Int(0) : 0;
      if (version > kSchemaVersion) {
        return Error("the database has schema version " + std::to_string(version) + ", newer than this program's " +
                     std::to_string(kSchemaVersion));
      }
      if (version < 2) {
        if (auto s = exec(kUpgradeTo2); !s) return s;
      }
      if (auto s = exec(kIndexes); !s) return s;
      return exec("COMMIT");
    }();
    if (!done) Rollback();
    return done;
  }

  Result<std::optional<std::int64_t>> CreateUser(const NewUser& user) override {
    std::lock_guard lock(mu_);
    // The UNIQUE constraint decides, not an earlier lookup, so of two processes that register one
    // login at the same time only one gets an id. A taken login returns no row.
    auto q =
        Use("INSERT INTO users(login, name, email, password_hash, balance) VALUES(?, ?, ?, ?, ?) "
            "ON CONFLICT(login) DO NOTHING RETURNING id");
    q.Bind(user.login).Bind(user.name).Bind(user.email).Bind(user.password_hash).Bind(user.balance);
    auto row = q.Step();
    if (!row) return row.error();
    if (!*row) return std::optional<std::int64_t>();
    const std::int64_t id = q.Int(0);
    // The id was copied out beforehand because this step, which finishes the insert, discards the
    // row.
    if (auto done = q.Step(); !done) return done.error();
    return std::optional<std::int64_t>(id);
  }

  Result<std::optional<User>> FindUserByLogin(std::string_view login) override {
    std::lock_guard lock(mu_);
    auto q = Use(std::string(kUserColumns) + "WHERE login = ?");
    return One<User>(q.Bind(login), ReadUser);
  }

  Result<std::optional<User>> FindUser(std::int64_t id) override {
    std::lock_guard lock(mu_);
    auto q = Use(std::string(kUserColumns) + "WHERE id = ?");
    return One<User>(q.Bind(id), ReadUser);
  }

  Result<bool> SetBalance(std::string_view login, std::int64_t minutes) override {
    std::lock_guard lock(mu_);
    auto q = Use("UPDATE users SET balance = ? WHERE login = ?");
    if (auto s = q.Bind(minutes).Bind(login).Run(); !s) return s.error();
    // SQLite counts the rows that the WHERE clause matched, so setting a balance to the value it
    // already has still answers true. The count belongs to the connection and is read before the
    // lock is released.
    return q.Changes() > 0;
  }

  Result<std::optional<std::int64_t>> AddBalance(std::int64_t user_id, std::int64_t minutes) override {
    std::lock_guard lock(mu_);
    // The addition happens inside the database, so increments from several processes are not lost.
    // A balance of 30 with 15 added answers 45.
    auto q = Use("UPDATE users SET balance = balance + ? WHERE id = ? RETURNING balance");
    return One<std::int64_t>(q.Bind(minutes).Bind(user_id), [](const Query& r) { return r.Int(0); });
  }

  Status StoreCode(std::string_view code_hash, const CodeGrant& grant, std::int64_t expires_at) override {
    std::lock_guard lock(mu_);
    auto q =
        Use("INSERT INTO codes(hash, user_id, client_id, redirect_uri, scope, expires_at, code_challenge) "
            "VALUES(?, ?, ?, ?, ?, ?, ?)");
    return q.Bind(code_hash)
        .Bind(grant.user_id)
        .Bind(grant.client_id)
        .Bind(grant.redirect_uri)
        .Bind(grant.scope)
        .Bind(expires_at)
        .Bind(grant.code_challenge)
        .Run();
  }

  Result<std::optional<CodeGrant>> TakeCode(std::string_view code_hash, std::int64_t now) override {
    std::lock_guard lock(mu_);
    auto q = Use(
        "DELETE FROM codes WHERE hash = ? RETURNING user_id, client_id, redirect_uri, scope, expires_at, code_challenge");
    return Take<CodeGrant>(q.Bind(code_hash), now, 4, ReadCodeGrant);
  }

  Status StoreAccessToken(std::string_view token_hash, const TokenGrant& grant, std::int64_t expires_at) override {
    return StoreToken("INSERT INTO access_tokens(hash, user_id, client_id, scope, expires_at, family) VALUES(?, ?, ?, ?, ?, ?)",
                      token_hash, grant, expires_at);
  }

  Result<std::optional<TokenGrant>> FindAccessToken(std::string_view token_hash, std::int64_t now) override {
    std::lock_guard lock(mu_);
    auto q = Use("SELECT user_id, client_id, scope, family FROM access_tokens WHERE hash = ? AND expires_at > ?");
    return One<TokenGrant>(q.Bind(token_hash).Bind(now), ReadTokenGrant);
  }

  Result<std::optional<User>> FindUserByAccessToken(std::string_view token_hash, std::int64_t now) override {
    std::lock_guard lock(mu_);
    auto q = Use(
        "SELECT u.id, u.login, u.name, u.email, u.password_hash, u.balance FROM access_tokens t "
        "JOIN users u ON u.id = t.user_id WHERE t.hash = ? AND t.expires_at > ?");
    return One<User>(q.Bind(token_hash).Bind(now), ReadUser);
  }

  Status StoreRefreshToken(std::string_view token_hash, const TokenGrant& grant, std::int64_t expires_at) override {
    return StoreToken("INSERT INTO refresh_tokens(hash, user_id, client_id, scope, expires_at, family) VALUES(?, ?, ?, ?, ?, ?)",
                      token_hash, grant, expires_at);
  }

  Result<std::optional<TokenGrant>> TakeRefreshToken(std::string_view token_hash, std::int64_t now) override {
    std::lock_guard lock(mu_);
    auto q = Use("DELETE FROM refresh_tokens WHERE hash = ? RETURNING user_id, client_id, scope, family, expires_at");
    return Take<TokenGrant>(q.Bind(token_hash), now, 4, ReadTokenGrant);
  }

  Result<std::int64_t> RevokeFamily(std::string_view family) override {
    std::lock_guard lock(mu_);
    if (family.empty()) return std::int64_t{0};  // no family, nothing to revoke
    if (auto s = Use("BEGIN IMMEDIATE").Run(); !s) return s.error();
    std::int64_t removed = 0;
    Status done;
    for (const char* sql : {"DELETE FROM access_tokens WHERE family = ?", "DELETE FROM refresh_tokens WHERE family = ?"}) {
      auto q = Use(sql);
      done = q.Bind(family).Run();
      if (!done) break;
      removed += q.Changes();
    }
    if (done) done = Use("COMMIT").Run();
    if (!done) {
      Rollback();
      return done.error();
    }
    return removed;
  }

  Status StoreTicket(std::string_view ticket_hash, const TicketGrant& grant, std::int64_t expires_at) override {
    std::lock_guard lock(mu_);
    auto q = Use("INSERT INTO tickets(hash, user_id, purpose, expires_at) VALUES(?, ?, ?, ?)");
    return q.Bind(ticket_hash).Bind(grant.user_id).Bind(grant.purpose).Bind(expires_at).Run();
  }

  Result<std::optional<TicketGrant>> TakeTicket(std::string_view ticket_hash, std::int64_t now) override {
    std::lock_guard lock(mu_);
    auto q = Use("DELETE FROM tickets WHERE hash = ? RETURNING user_id, purpose, expires_at");
    return Take<TicketGrant>(q.Bind(ticket_hash), now, 2,
                             [](const Query& r) { return TicketGrant{r.Int(0), r.Text(1)}; });
  }

  Result<std::vector<TemplateRow>> ListPublicTemplates() override {
    std::lock_guard lock(mu_);
    // In SQL `owner_id = NULL` matches no row, so public templates need a query of their own. Ids
    // only grow, which makes the order by id the order of creation.
    auto q = Use("SELECT id, owner_id, body FROM templates WHERE owner_id IS NULL ORDER BY id");
    return All<TemplateRow>(q, ReadTemplate);
  }

  Result<std::vector<TemplateRow>> ListUserTemplates(std::int64_t owner_id) override {
    std::lock_guard lock(mu_);
    auto q = Use("SELECT id, owner_id, body FROM templates WHERE owner_id = ? ORDER BY id");
    return All<TemplateRow>(q.Bind(owner_id), ReadTemplate);
  }

  Result<std::optional<TemplateRow>> FindTemplate(std::int64_t id) override {
    std::lock_guard lock(mu_);
    auto q = Use("SELECT id, owner_id, body FROM templates WHERE id = ?");
    return One<TemplateRow>(q.Bind(id), ReadTemplate);
  }

  Result<std::optional<std::int64_t>> CreateOwnTemplate(std::int64_t owner_id, std::string_view body,
                                                        std::int64_t limit) override {
    std::lock_guard lock(mu_);
    // One statement: the count and the insert cannot be told apart by another writer.
    auto q = Use(
        "INSERT INTO templates(owner_id, body) SELECT ?, ? "
        "WHERE (SELECT COUNT(*) FROM templates WHERE owner_id = ?) < ? RETURNING id");
    return One<std::int64_t>(q.Bind(owner_id).Bind(body).Bind(owner_id).Bind(limit),
                             [](const Query& r) { return r.Int(0); });
  }

  Result<std::int64_t> CreateTemplate(std::optional<std::int64_t> owner_id, std::string_view body) override {
    std::lock_guard lock(mu_);
    auto q = Use("INSERT INTO templates(owner_id, body) VALUES(?, ?) RETURNING id");
    // The result has two layers: an outer error when SQLite fails, and an empty optional when no
    // row came back. An insert should return its row, so the empty case is turned into an error
    // too.
    auto id = One<std::int64_t>(q.Bind(owner_id).Bind(body), [](const Query& r) { return r.Int(0); });
    if (!id) return id.error();
    if (!*id) return Error("sqlite: inserting a template answered no id");
    return **id;
  }

  Result<bool> UpdateTemplate(std::int64_t id, std::string_view body) override {
    std::lock_guard lock(mu_);
    auto q = Use("UPDATE templates SET body = ? WHERE id = ?");
    if (auto s = q.Bind(body).Bind(id).Run(); !s) return s.error();
    return q.Changes() > 0;
  }

  Result<bool> DeleteTemplate(std::int64_t id) override {
    std::lock_guard lock(mu_);
    auto q = Use("DELETE FROM templates WHERE id = ?");
    if (auto s = q.Bind(id).Run(); !s) return s.error();
    return q.Changes() > 0;
  }

  Status CreateSession(const SessionRow& session, std::string_view iam_token_hash) override {
    std::lock_guard lock(mu_);
    auto q =
        Use("INSERT INTO sessions(id, user_id, type, started_at, charged_minutes, active, iam_token_hash, last_seen_at) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    return q.Bind(session.id)
        .Bind(session.user_id)
        .Bind(session.type)
        .Bind(session.started_at)
        .Bind(session.charged_minutes)
        .Bind(session.active)
        .Bind(iam_token_hash)
        .Bind(std::max(session.last_seen_at, session.started_at))
        .Run();
  }

  Result<std::optional<SessionRow>> FindSession(std::string_view id) override {
    std::lock_guard lock(mu_);
    auto q = Use(std::string(kSessionColumns) + "WHERE id = ?");
    return One<SessionRow>(q.Bind(id), ReadSession);
  }

  Result<std::optional<SessionRow>> FindSessionByIamToken(std::string_view iam_token_hash) override {
    std::lock_guard lock(mu_);
    // Should one token serve several sessions, the open one wins, then the newest.
    auto q = Use(std::string(kSessionColumns) + "WHERE iam_token_hash = ? ORDER BY active DESC, rowid DESC LIMIT 1");
    return One<SessionRow>(q.Bind(iam_token_hash), ReadSession);
  }

  Result<std::optional<std::pair<SessionRow, std::int64_t>>> FindSessionWithBalance(std::string_view id) override {
    std::lock_guard lock(mu_);
    auto q = Use(
        "SELECT s.id, s.user_id, s.type, s.started_at, s.charged_minutes, s.active, s.last_seen_at, u.balance "
        "FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.id = ?");
    return One<std::pair<SessionRow, std::int64_t>>(q.Bind(id), [](const Query& r) {
      return std::pair<SessionRow, std::int64_t>(ReadSession(r), r.Int(7));
    });
  }

  Result<std::optional<ChargeResult>> ChargeSession(std::string_view id, std::int64_t due_minutes, bool close,
                                                    std::optional<std::int64_t> seen_at) override {
    std::lock_guard lock(mu_);
    return InTransaction([&] { return ChargeLocked(id, [&](const SessionRow&) { return due_minutes; }, close, seen_at); });
  }

  Result<std::vector<std::string>> IdleSessions(std::int64_t seen_before, std::size_t limit) override {
    std::lock_guard lock(mu_);
    auto q = Use("SELECT id FROM sessions WHERE active = 1 AND last_seen_at < ? ORDER BY last_seen_at LIMIT ?");
    return All<std::string>(q.Bind(seen_before).Bind(static_cast<std::int64_t>(limit)),
                            [](const Query& r) { return r.Text(0); });
  }

  Result<std::optional<ChargeResult>> CloseIdleSession(std::string_view id, std::int64_t seen_before) override {
    std::lock_guard lock(mu_);
    return InTransaction([&]() -> Result<std::optional<ChargeResult>> {
      Result<std::optional<SessionRow>> session = std::optional<SessionRow>();
      {  // the statement is reset here, before the charge uses it again
        auto q = Use(std::string(kSessionColumns) + "WHERE id = ?");
        session = One<SessionRow>(q.Bind(id), ReadSession);
      }
      if (!session) return session.error();
      if (!*session || !(*session)->active || (*session)->last_seen_at >= seen_before) {
        return std::optional<ChargeResult>();
      }
      return ChargeLocked(
          id, [](const SessionRow& s) { return MinutesDue(s.type, s.started_at, s.last_seen_at); }, true,
          std::nullopt);
    });
  }

  Result<std::int64_t> PruneExpired(std::int64_t now) override {
    std::lock_guard lock(mu_);
    std::int64_t removed = 0;
    // Each DELETE is a transaction of its own. If one fails, the earlier ones stay done and the
    // call answers the error instead of a count.
    for (const char* sql : {"DELETE FROM codes WHERE expires_at <= ?", "DELETE FROM access_tokens WHERE expires_at <= ?",
                            "DELETE FROM refresh_tokens WHERE expires_at <= ?",
                            "DELETE FROM tickets WHERE expires_at <= ?"}) {
      auto q = Use(sql);
      if (auto s = q.Bind(now).Run(); !s) return s.error();
      removed += q.Changes();
    }
    return removed;
  }

  Result<bool> Claim(std::string_view key) override {
    std::lock_guard lock(mu_);
    // The first insert of a key changes one row and later ones none, so the row count alone tells
    // the first caller from the rest, across processes too.
    auto q = Use("INSERT INTO claims(key) VALUES(?) ON CONFLICT DO NOTHING");
    if (auto s = q.Bind(key).Run(); !s) return s.error();
    return q.Changes() > 0;
  }

  Result<std::string> GetOrPut(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    // One statement: the insert that finds the key taken changes nothing, and
    // the update of a conflicting row to itself hands back the stored value.
    auto q =
        Use("INSERT INTO shared_values(key, value) VALUES(?, ?) "
            "ON CONFLICT(key) DO UPDATE SET value = shared_values.value RETURNING value");
    // For a key that holds "a", a call with "b" answers "a". DO NOTHING would not serve here:
    // RETURNING gives no row for an insert that was skipped.
    auto stored = One<std::string>(q.Bind(key).Bind(value), [](const Query& r) { return r.Text(0); });
    if (!stored) return stored.error();
    if (!*stored) return Error("sqlite: storing a shared value answered nothing");
    return std::move(**stored);
  }

 private:
  // The cached statement for `sql`, prepared on first use. Callers hold mu_.
  Query Use(const std::string& sql) {
    // The SQL text is the key, so two live Query objects with the same text would share one
    // statement and disturb each other. Methods that need several at once use different texts.
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                             nullptr) != SQLITE_OK) {
        // A failure is not cached, so the next call tries to prepare the statement again.
        return Query(db_, nullptr, std::string(sqlite3_errmsg(db_)) + " in: " + sql);
      }
      it = statements_.emplace(sql, stmt).first;
    }
    return Query(db_, it->second);
  }

  // An access or refresh token's row (`sql` inserts into one table or the other).
  Status StoreToken(const char* sql, std::string_view token_hash, const TokenGrant& grant, std::int64_t expires_at) {
    std::lock_guard lock(mu_);
    auto q = Use(sql);
    return q.Bind(token_hash)
        .Bind(grant.user_id)
        .Bind(grant.client_id)
        .Bind(grant.scope)
        .Bind(expires_at)
        .Bind(grant.family)
        .Run();
  }

  void Rollback() {
    // Autocommit is off only inside a transaction. SQLite ends the transaction itself after some
    // errors, such as a full disk, and a ROLLBACK would then fail. The outcome is ignored because
    // the caller already has an error to report.
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  // Runs `body` between BEGIN IMMEDIATE and COMMIT; rolls back when it fails. Callers hold mu_.
  template <typename Body>
  auto InTransaction(Body&& body) -> decltype(body()) {
    if (auto s = Use("BEGIN IMMEDIATE").Run(); !s) return s.error();
    auto result = body();
    if (result.ok()) {
      Status committed = Use("COMMIT").Run();
      if (committed.ok()) return result;
      result = committed.error();
    }
    Rollback();
    return result;
  }

  // The charge of a session, inside a transaction: `due` tells from the
  // session's row what it owes. Minutes charged never go down, and the
  // balance gives no more than it holds: a minute it could not pay for
  // counts as charged (the session ends for lack of minutes anyway).
  template <typename Due>
  Result<std::optional<ChargeResult>> ChargeLocked(std::string_view id, Due due_of, bool close,
                                                   std::optional<std::int64_t> seen_at) {
    auto q = Use(std::string(kSessionColumns) + "WHERE id = ?");
    auto found = One<SessionRow>(q.Bind(id), ReadSession);
    if (!found) return found.error();
    if (!*found) return std::optional<ChargeResult>();
    const SessionRow& session = **found;

    auto user = Use("SELECT balance FROM users WHERE id = ?");
    auto has_user = user.Bind(session.user_id).Step();
    if (!has_user) return has_user.error();
    if (!*has_user) return Error("sqlite: the owner of session " + std::string(id) + " is missing");
    const std::int64_t balance = user.Int(0);
    if (!session.active) return std::optional<ChargeResult>(ChargeResult{balance, false, session.charged_minutes});

    const std::int64_t due = std::max(due_of(session), session.charged_minutes);
    const std::int64_t take =
        std::clamp<std::int64_t>(due - session.charged_minutes, 0, std::max<std::int64_t>(balance, 0));
    if (take > 0) {
      auto debit = Use("UPDATE users SET balance = balance - ? WHERE id = ?");
      if (auto s = debit.Bind(take).Bind(session.user_id).Run(); !s) return s.error();
    }
    const std::int64_t charged = due;  // what the balance could not give is not owed later
    const std::int64_t seen = std::max(session.last_seen_at, seen_at.value_or(0));
    auto update = Use("UPDATE sessions SET charged_minutes = ?, active = ?, last_seen_at = ? WHERE id = ?");
    if (auto s = update.Bind(charged).Bind(!close).Bind(seen).Bind(id).Run(); !s) return s.error();
    return std::optional<ChargeResult>(ChargeResult{balance - take, !close, charged});
  }

  template <typename T, typename Read>
  static Result<std::optional<T>> One(Query& q, Read read) {
    auto row = q.Step();
    if (!row) return row.error();
    if (!*row) return std::optional<T>();
    // Read before the next step, which invalidates the columns.
    std::optional<T> value(read(q));
    // Runs a writing statement (… RETURNING) to its end, which is when it takes effect.
    if (auto rest = q.Step(); !rest) return rest.error();
    return value;
  }

  template <typename T, typename Read>
  static Result<std::vector<T>> All(Query& q, Read read) {
    std::vector<T> rows;
    for (;;) {
      auto row = q.Step();
      // An error midway drops the rows gathered so far, so a caller never gets a partial list.
      if (!row) return row.error();
      if (!*row) return rows;
      rows.push_back(read(q));
    }
  }

  // A DELETE … RETURNING of one grant: answers it unless it had expired.
  template <typename T, typename Read>
  static Result<std::optional<T>> Take(Query& q, std::int64_t now, int expires_column, Read read) {
    auto row = q.Step();
    if (!row) return row.error();
    if (!*row) return std::optional<T>();
    // Expiry is judged after the row has been taken: an expired grant is deleted as well, and the
    // caller sees the same empty answer as for an unknown hash.
    const bool live = q.Int(expires_column) > now;
    std::optional<T> grant(read(q));
    if (auto rest = q.Step(); !rest) return rest.error();
    return live ? grant : std::nullopt;
  }

  // Guards the connection and the statement cache, and with them the bindings and current row of
  // each cached statement.
  std::mutex mu_;
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

// Creates the file with owner-only permissions before SQLite opens it; the
// log files that SQLite makes beside it take the same permissions.
Status PrepareFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    const auto dir = path.parent_path();
    // create_directories answers true only when it made the folder, so one that already existed
    // keeps its permissions. Of several new levels, only the last is narrowed to its owner.
    if (std::filesystem::create_directories(dir, ec)) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    }
    if (ec) return Error("cannot create the database folder " + dir.string() + ": " + ec.message(), ec);
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("cannot open the database file " + path.string() + ": ", errno);
  // The mode given to open applies only to a file it creates; this also narrows one that was
  // already there.
  const int rc = ::fchmod(fd, 0600);
  // Saved now because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error::FromErrno("cannot restrict the database file " + path.string() + ": ", err);
  return {};
}

}  // namespace

Result<std::unique_ptr<Storage>> OpenSqliteStorage(const std::filesystem::path& path) {
  // Must come first: the open below passes no SQLITE_OPEN_CREATE, so it relies on the file being
  // there, if only empty.
  if (auto s = PrepareFile(path); !s) return s.error();
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. It holds the message, so the
    // text is copied before the handle is closed; closing a null one does nothing.
    Error error("cannot open the SQLite database " + path.string() + ": " +
                (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return error;
  }
  // From here the storage owns the connection, and a failed Initialize closes it through the
  // destructor.
  auto storage = std::make_unique<SqliteStorage>(db);
  if (auto s = storage->Initialize(); !s)
    return Error::Wrap("cannot open the SQLite database " + path.string() + ": ", s.error());
  return std::unique_ptr<Storage>(std::move(storage));
}

}  // namespace kelvoran::service
