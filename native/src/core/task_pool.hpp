// TaskPool: runs tasks on a few threads that grow on demand.
//
// A task that blocks (a device enumeration, a recognizer that connects for
// seconds) never holds up another: when every thread is busy, Post starts one
// more. Threads beyond the warm ones end after they have been idle for a while,
// so an idle program keeps only the warm threads. Stop runs what was posted,
// waits for every running task and joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvoran {

class TaskPool {
 public:
  explicit TaskPool(std::size_t warm = 2, std::chrono::milliseconds idle_limit = std::chrono::seconds(10),
                    std::size_t max_threads = 128);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task; false after Stop (the task is not run).
  bool Post(std::function<void()> task);
  // Runs the queued tasks, waits for the running ones and joins every thread.
  // Must not be called from a task.
  void Stop();

  // Threads alive now (for tests and diagnostics).
  std::size_t Threads() const;

 private:
  void Run(std::size_t serial);
  void JoinFinishedLocked(std::vector<std::thread>& out);

  const std::size_t warm_;
  const std::chrono::milliseconds idle_limit_;
  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::size_t, std::thread> threads_;
  std::vector<std::size_t> finished_;  // threads that have ended and wait to be joined
  std::size_t next_serial_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kelvoran
