/*
 * Picks the storage backend by the URL's prefix, and separately computes the minutes a session
 * owes from its arguments alone, without touching any storage.
 */
#include "storage.hpp"

#include <algorithm>

#include "postgres_storage.hpp"
#include "sqlite_storage.hpp"

namespace kelvoran::service {

std::int64_t MinutesDue(std::string_view type, std::int64_t started_at, std::int64_t at) {
  if (type != "remote") return 0;
  // The clamp makes an `at` before the start count as zero elapsed, so one minute is still due. A
  // minute is owed once begun: 59 seconds give 0 + 1 = 1, 60 seconds give 1 + 1 = 2.
  return std::max<std::int64_t>(0, at - started_at) / 60 + 1;
}

Result<std::unique_ptr<Storage>> OpenStorage(std::string_view url, std::size_t connections) {
  constexpr std::string_view kSqlite = "sqlite:";
  if (url.starts_with(kSqlite)) {
    // The rest is used as the path unchanged, with no URL decoding: "sqlite:data/a.db" opens
    // "data/a.db". `connections` has no effect on this branch.
    const std::string_view path = url.substr(kSqlite.size());
    if (path.empty()) return Error("storage URL \"sqlite:\" names no database file (use sqlite:PATH)");
    return OpenSqliteStorage(std::filesystem::path(path));
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    return OpenPostgresStorage(std::string(url), connections > 0 ? connections : kDefaultPoolSize);
  }
  // The URL may carry a password: name only its scheme.
  const std::string_view scheme = url.substr(0, url.find(':'));
  return Error("unsupported storage URL (scheme \"" + std::string(scheme) +
               "\"): use sqlite:PATH or postgresql://USER@HOST:PORT/DATABASE");
}

}  // namespace kelvoran::service
