// WorkerGroup: a set of workers that share one cancellation token.
// RequestStop cancels the token; Wait joins every worker. The destructor does
// both, so an owner that goes away never leaves a worker running.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace kelvoran {

class WorkerGroup {
 public:
  WorkerGroup() = default;
  // Workers also stop when `parent` is cancelled.
  explicit WorkerGroup(std::stop_token parent);
  ~WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Starts a worker that receives the group's token.
  void Go(std::function<void(std::stop_token)> work);
  void RequestStop() noexcept { stop_.request_stop(); }
  bool StopRequested() const noexcept { return stop_.stop_requested(); }
  std::stop_token Token() const noexcept { return stop_.get_token(); }
  // Joins every worker started so far. Must not be called from one of them.
  void Wait();

 private:
  std::stop_source stop_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::optional<std::stop_callback<std::function<void()>>> parent_link_;
};

}  // namespace kelvoran
