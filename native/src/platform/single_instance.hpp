// Keeps the program to one instance per user. The first start becomes the
// instance; a later start hands its arguments and working directory to it and
// ends. The hand-over reaches only the same user's instance, and holds for as
// long as the first instance runs: once it ends, the next start is the first.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kelvoran::platform {

class SingleInstance {
 public:
  using Handler = std::function<void(const std::vector<std::string>& args, const std::string& working_directory)>;
  // A hand-over that was not understood and was dropped; what was wrong with it.
  using DroppedHandler = std::function<void(const std::string& reason)>;

  // Where the instance keeps what tells later starts it is there: the user's
  // runtime directory ($XDG_RUNTIME_DIR), else ~/.kelvoran.
  static std::filesystem::path RuntimeDirectory();

  // Becomes the first instance (true), or hands `args` and the working
  // directory to the running one (false). `handler` runs in the first instance
  // for each later start, one at a time in arrival order, on a worker of its own;
  // `dropped`, when set, for each malformed hand-over, on the listening worker.
  static Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& id, const std::vector<std::string>& args,
                                                         Handler handler, bool& is_first, DroppedHandler dropped = {});
  ~SingleInstance();

 private:
  struct Impl;
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvoran::platform
