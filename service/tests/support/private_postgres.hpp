// A PostgreSQL server of a test process's own: a fresh cluster in a temporary
// folder, listening on 127.0.0.1 at a free port with trust authentication,
// stopped and removed when the process exits (and killed with it, should the
// process die without exiting). Each test asks for a new, empty database.
//
// The server comes from the installed PostgreSQL (the highest version under
// /usr/lib/postgresql/*/bin, else initdb and postgres on PATH). initdb refuses
// to run as root: as root, the cluster is made and run as the `postgres` user.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelvoran::testing {

class PrivatePostgres {
 public:
  // Makes a cluster and starts its server; an error says why it could not.
  static Result<std::unique_ptr<PrivatePostgres>> Start();
  ~PrivatePostgres();
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  int Port() const { return port_; }
  // Creates an empty database and answers its URL, postgresql://postgres@127.0.0.1:PORT/NAME.
  Result<std::string> NewDatabaseUrl();
  // Runs `sql` in `database` as the superuser (through psql).
  Status RunSql(std::string_view database, std::string_view sql) const;

 private:
  PrivatePostgres() = default;

  std::filesystem::path bin_;
  std::filesystem::path dir_;  // the temporary folder: data/, the socket, the logs
  pid_t pid_ = -1;
  int port_ = 0;
  std::atomic<int> databases_{0};
};

// The process's server, started by the first call: make that call from the
// main thread, as the server is killed when the thread that started it ends.
// Answers the same error on every call when the server could not start.
Result<PrivatePostgres*> SharedPostgres();

// SharedPostgres()->NewDatabaseUrl().
Result<std::string> NewDatabaseUrl();

}  // namespace kelvoran::testing
