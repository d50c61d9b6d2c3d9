// The PostgreSQL implementation of Storage: a small pool of connections to one
// database that several service instances may share.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "storage.hpp"

namespace kelvoran::service {

// As many connections as the service runs requests at once (its worker pool),
// so that none waits for a connection.
inline constexpr std::size_t kDefaultPoolSize = 8;

// Connects to `url` (a libpq connection URI) and creates the schema when it is
// missing; holds at most `pool_size` connections.
Result<std::unique_ptr<Storage>> OpenPostgresStorage(const std::string& url, std::size_t pool_size = kDefaultPoolSize);

}  // namespace kelvoran::service
