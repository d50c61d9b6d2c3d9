// RequestPool: a fixed set of threads that run the requests' work (database
// calls, password hashing) off the server's I/O threads, with a bounded queue.
// When the queue is full a request is refused at once, so that a flood of one
// kind of work (sign-in guesses, say) cannot make every other caller wait
// behind it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvoran::service {

class RequestPool {
 public:
  RequestPool(unsigned threads, std::size_t queue_capacity);
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Queues a task; false when the queue is full or the pool has stopped (the
  // task is dropped without being run).
  bool TryPost(std::function<void()> task);
  // Runs what is queued, waits for the running tasks and joins the threads.
  void Stop();

  std::size_t Queued() const;

 private:
  void Run();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace kelvoran::service
