// Collects the lines that the process-wide logger writes while the object lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logger/kelvoran_logger.hpp"

namespace kelvoran::testing {

class LogCapture {
 public:
  LogCapture()
      : handle_(logger::Log().Observe([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        })) {}

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // True when some line contains `text`.
  bool Contains(const std::string& text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // How many lines contain `text`.
  int Count(const std::string& text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  logger::KelvoranLogger::ObserverHandle handle_;
};

}  // namespace kelvoran::testing
