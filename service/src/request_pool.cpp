/*
 * Posted tasks pass through one mutex-guarded deque to worker threads, which start them in arrival
 * order. Stopping sets a flag under that mutex, so later posts are refused while the workers drain
 * the deque before they exit.
 */
#include "request_pool.hpp"

#include <algorithm>

namespace kelvoran::service {

RequestPool::RequestPool(unsigned threads, std::size_t queue_capacity) : capacity_(queue_capacity) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  // Started in the body, once every member Run() uses is initialised.
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

RequestPool::~RequestPool() { Stop(); }

bool RequestPool::TryPost(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // Running tasks have left the deque and do not count: with 2 busy threads and capacity 3, 3
    // more tasks may wait. Capacity 0 refuses everything.
    if (stopping_ || tasks_.size() >= capacity_) return false;
    tasks_.push_back(std::move(task));
  }
  work_.notify_one();
  return true;
}

void RequestPool::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

std::size_t RequestPool::Queued() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

void RequestPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and nothing left to run
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs with the mutex released, so other threads can post and take tasks meanwhile.
    task();
  }
}

}  // namespace kelvoran::service
