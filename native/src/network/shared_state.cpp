#include "network/shared_state.hpp"

#include <vector>

namespace kelvoran::network {

bool SharedState::Join(Peer* peer, std::weak_ptr<Peer> weak) {
  std::lock_guard lock(mu_);
  if (stopping_.load(std::memory_order_relaxed)) return false;
  peers_.emplace(peer, std::move(weak));
  return true;
}

void SharedState::Leave(Peer* peer) {
  std::function<void()> resume;
  {
    std::lock_guard lock(mu_);
    if (peers_.erase(peer) == 0) return;
    if (peers_.empty()) empty_.notify_all();
    if (resume_ && (options.max_connections == 0 || peers_.size() < options.max_connections)) resume.swap(resume_);
  }
  if (resume) resume();
}

std::size_t SharedState::Count() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

bool SharedState::RoomOrWait(std::function<void()> resume) {
  std::lock_guard lock(mu_);
  if (options.max_connections == 0 || peers_.size() < options.max_connections) return true;
  resume_ = std::move(resume);
  return false;
}

void SharedState::CloseAllAndWait() {
  std::vector<std::shared_ptr<Peer>> all;
  std::unique_lock lock(mu_);
  stopping_.store(true, std::memory_order_release);
  for (auto& [p, weak] : peers_) {
    if (auto s = weak.lock()) all.push_back(std::move(s));
  }
  lock.unlock();
  for (auto& p : all) p->Close();
  // Dropped before locking again: a last reference may run a destructor that calls Leave, which
  // takes mu_.
  all.clear();
  lock.lock();
  empty_.wait(lock, [&] { return peers_.empty(); });
}

}  // namespace kelvoran::network
