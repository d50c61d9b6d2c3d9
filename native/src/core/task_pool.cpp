#include "core/task_pool.hpp"

namespace kelvoran {

TaskPool::TaskPool(std::size_t warm, std::chrono::milliseconds idle_limit, std::size_t max_threads)
    : warm_(warm), idle_limit_(idle_limit), max_threads_(max_threads) {}

TaskPool::~TaskPool() { Stop(); }

void TaskPool::JoinFinishedLocked(std::vector<std::thread>& out) {
  for (const std::size_t serial : finished_) {
    auto it = threads_.find(serial);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

bool TaskPool::Post(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size() || threads_.size() - finished_.size() >= max_threads_) {
      work_.notify_one();
    } else {
      // Every thread is busy: one more, so that this task does not wait behind a blocked one.
      const std::size_t serial = next_serial_++;
      threads_.emplace(serial, std::thread([this, serial] { Run(serial); }));
    }
    JoinFinishedLocked(ended);
  }
  for (auto& t : ended) t.join();  // they have returned from Run already
  return true;
}

void TaskPool::Run(std::size_t serial) {
  std::unique_lock lock(mu_);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++idle_;
      const bool woke = work_.wait_for(lock, idle_limit_, [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke && threads_.size() - finished_.size() > warm_) {
        finished_.push_back(serial);
        return;
      }
    }
    if (tasks_.empty()) return;  // stopping, and nothing left to run
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever the task held goes before the lock is taken again
    lock.lock();
  }
}

void TaskPool::Stop() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    work_.notify_all();
    for (auto& [serial, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
    finished_.clear();
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

std::size_t TaskPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

}  // namespace kelvoran
