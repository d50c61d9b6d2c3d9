/*
 * Runs threads under one stop source, which a parent's token can trigger too.
 */
#include "core/worker_group.hpp"

namespace kelvoran {

WorkerGroup::WorkerGroup(std::stop_token parent) {
  parent_link_.emplace(std::move(parent), std::function<void()>([this] { stop_.request_stop(); }));
}

WorkerGroup::~WorkerGroup() {
  // Goes first: destroying the callback waits for one running on another thread, so none touches
  // stop_ during teardown.
  parent_link_.reset();
  RequestStop();
  Wait();
}

void WorkerGroup::Go(std::function<void(std::stop_token)> work) {
  std::lock_guard lock(mu_);
  workers_.emplace_back([token = stop_.get_token(), work = std::move(work)] { work(token); });
}

void WorkerGroup::Wait() {
  // Swapped out so that the joins run without holding mu_.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
}

}  // namespace kelvoran
