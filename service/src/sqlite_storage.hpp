// The SQLite implementation of Storage: one database file, one connection.
#pragma once

#include <filesystem>
#include <memory>

#include "core/result.hpp"
#include "storage.hpp"

namespace kelvoran::service {

// Opens the database at `path`, creating its folder (0700), the file (0600)
// and the schema when they are missing.
Result<std::unique_ptr<Storage>> OpenSqliteStorage(const std::filesystem::path& path);

}  // namespace kelvoran::service
