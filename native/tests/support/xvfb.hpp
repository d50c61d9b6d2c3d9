// A private X server (Xvfb) for tests that open windows: DISPLAY points at it
// while the object lives.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kelvoran::testing {

class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool Running() const { return pid_ > 0 && !display_.empty(); }
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> old_display_;
};

}  // namespace kelvoran::testing
