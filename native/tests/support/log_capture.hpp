// Collects the lines that the process-wide logger writes while the object lives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "logger/kelvoran_logger.hpp"
#include "support/eventually.hpp"

namespace kelvoran::testing {

class LogCapture {
 public:
  LogCapture()
      : handle_(logger::Log().Observe([this](std::string_view line) {
          {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
          }
          added_.notify_all();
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
  // Waits until some line contains `text` (true) or `patience` has passed
  // (false); woken by each line as it is written, never polling.
  bool WaitFor(const std::string& text, std::chrono::milliseconds patience = kPatience) const {
    std::unique_lock lock(mu_);
    std::size_t checked = 0;
    return added_.wait_for(lock, patience, [&] {
      for (; checked < lines_.size(); ++checked) {
        if (lines_[checked].find(text) != std::string::npos) return true;
      }
      return false;
    });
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
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
  logger::KelvoranLogger::ObserverHandle handle_;
};

}  // namespace kelvoran::testing
