// Timers: runs short tasks at a later time on one thread of its own, without
// holding a thread for each wait (a delayed sign-in answer, say). A task must
// not block: it hands real work on to a pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kelvoran::service {

class Timers {
 public:
  using Clock = std::chrono::steady_clock;

  Timers();
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs `task` once `delay` has passed; false after Stop (not run).
  bool After(Clock::duration delay, std::function<void()> task);
  // Drops what has not run yet and joins the thread.
  void Stop();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, std::function<void()>> due_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kelvoran::service
