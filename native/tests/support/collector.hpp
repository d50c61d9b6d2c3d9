// Collector: what callbacks on other threads reported, in the order it came,
// for a test to wait for and read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace kelvoran::testing {

template <typename T>
class Collector {
 public:
  void Add(T item) {
    std::lock_guard lock(mu_);
    got_.push_back(std::move(item));
    cv_.notify_all();
  }
  // What came once `n` items have (or after 10 s, what there is).
  std::vector<T> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> got_;
};

}  // namespace kelvoran::testing
