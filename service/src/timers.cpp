/*
 * Runs tasks at their due time on one thread. After files a task in a time-ordered map and wakes
 * Run, which waits for the earliest entry and runs it with the mutex released, so a task may call
 * After. Stop sets the flag, takes out what is left and joins, so a task must not call Stop.
 */
#include "timers.hpp"

namespace kelvoran::service {

Timers::Timers() : thread_([this] { Run(); }) {}

Timers::~Timers() { Stop(); }

bool Timers::After(Clock::duration delay, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    due_.emplace(Clock::now() + delay, std::move(task));
  }
  changed_.notify_one();
  return true;
}

void Timers::Stop() {
  std::multimap<Clock::time_point, std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(due_);
  }
  changed_.notify_one();
  if (thread_.joinable()) thread_.join();
  // Destroyed here, outside the lock: a task may own a reply that answers as it goes.
}

void Timers::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto next = due_.begin()->first;
    if (Clock::now() < next) {
      // An earlier task may arrive during this wait, so the loop looks at the front again instead
      // of running what it waited for.
      changed_.wait_until(lock, next);
      continue;
    }
    auto task = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    lock.unlock();
    task();
    // Frees what the task captured while the mutex is still released.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace kelvoran::service
