/*
 * Runs a SQL script over a short-lived connection, turning SQLite failures into a returned error.
 */
#include "support/sqlite_script.hpp"

#include <sqlite3.h>

#include <string>

namespace kelvoran::testing {

Status RunSqliteScript(const std::filesystem::path& file, std::string_view sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    Error error(std::string("cannot open ") + file.string() + ": " + sqlite3_errmsg(db));
    // Even a failed open can leave a handle to release, once its message is copied.
    sqlite3_close(db);
    return error;
  }
  char* message = nullptr;
  // Stops at the first failing statement; earlier autocommitted ones stay applied.
  const int rc = sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &message);
  Status done;
  if (rc != SQLITE_OK) done = Error(std::string("sqlite: ") + (message != nullptr ? message : sqlite3_errmsg(db)));
  sqlite3_free(message);
  sqlite3_close(db);
  return done;
}

}  // namespace kelvoran::testing
