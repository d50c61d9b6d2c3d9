// Keeps the program to one instance per user: the first instance owns a lock
// and listens on a Unix-domain socket in the user's runtime directory; a later
// start sends its arguments and working directory there and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kelvoran::shell {

class SingleInstance {
 public:
  using Handler = std::function<void(const std::vector<std::string>& args, const std::string& working_directory)>;

  // The directory for the lock and the socket: $XDG_RUNTIME_DIR, else ~/.kelvoran.
  static std::filesystem::path RuntimeDirectory();

  // Becomes the first instance (true), or hands `args` and the working
  // directory to the running one (false). `handler` runs in the first instance
  // for each later start, one at a time in arrival order, on a worker of its own.
  static Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& id, const std::vector<std::string>& args,
                                                         Handler handler, bool& is_first);
  ~SingleInstance();

 private:
  struct Impl;
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvoran::shell
