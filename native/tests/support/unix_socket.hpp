// Unix-domain sockets for tests.
#pragma once

#include <filesystem>

namespace kelvoran::testing {

// A socket listening at `path` whose connections wait in the backlog and are
// never accepted: a server that takes a connection and never answers. Its
// descriptor, or -1.
int ListenWithoutAnswering(const std::filesystem::path& path);

// A connection to the socket at `path`: its descriptor, or -1.
int ConnectUnix(const std::filesystem::path& path);

}  // namespace kelvoran::testing
