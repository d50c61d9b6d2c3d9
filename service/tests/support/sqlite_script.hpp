// Runs SQL on a SQLite database file directly (a database as an older service made it).
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace kelvoran::testing {

Status RunSqliteScript(const std::filesystem::path& file, std::string_view sql);

}  // namespace kelvoran::testing
