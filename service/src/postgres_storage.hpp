// The PostgreSQL implementation of Storage: a small pool of connections to one
// database that several service instances may share.
#pragma once

#include <memory>
#include <string>

#include "core/result.hpp"
#include "storage.hpp"

namespace kelvoran::service {

// Connects to `url` (a libpq connection URI) and creates the schema when it is missing.
Result<std::unique_ptr<Storage>> OpenPostgresStorage(const std::string& url);

}  // namespace kelvoran::service
