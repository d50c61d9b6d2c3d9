// Channel<T>: a bounded queue between workers.
//
// Capacity N > 0 buffers up to N items. Capacity 0 is a hand-off: Push returns
// only once a receiver has taken the item, so the sender knows it was delivered.
// Every blocking call gives up when its stop token is cancelled; a cancelled
// Push never delivers its item. Close wakes all waiters: later pushes fail,
// pops drain what is buffered and then report the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kelvoran {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room (and, for a hand-off channel, for a receiver).
  // Returns false when the channel is closed or `stop` is cancelled first.
  bool Push(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    const std::size_t room = capacity_ == 0 ? 1 : capacity_;
    if (!not_full_.wait(lock, stop, [&] { return closed_ || items_.size() < room; })) return false;
    if (closed_) return false;
    items_.push_back(std::move(item));
    const std::uint64_t ticket = ++pushed_;
    not_empty_.notify_one();
    if (capacity_ != 0) return true;
    // Hand-off: wait until a receiver has taken this very item.
    if (taken_.wait(lock, stop, [&] { return popped_ >= ticket || closed_; }) && popped_ >= ticket) return true;
    if (popped_ < ticket) {
      // Not taken: cancelled or closed. The item is the only one buffered; take it back.
      items_.pop_back();
      --pushed_;
      not_full_.notify_one();
    }
    return false;
  }

  // Non-blocking push: false when full, closed, or no receiver waits on a hand-off channel.
  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0 || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    ++pushed_;
    not_empty_.notify_one();
    return true;
  }

  // Non-blocking push for a sender that must never wait: when the channel is
  // full, its oldest item is dropped to make room (and moved to `dropped` when
  // given). Returns false, putting nothing, when the channel is closed or is a
  // hand-off channel, which has no buffer to drop from.
  bool PushDroppingOldest(T item, std::optional<T>* dropped = nullptr) {
    std::lock_guard lock(mu_);
    if (closed_ || capacity_ == 0) return false;
    if (items_.size() >= capacity_) {
      if (dropped != nullptr) dropped->emplace(std::move(items_.front()));
      items_.pop_front();
    }
    items_.push_back(std::move(item));
    ++pushed_;
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item. Returns nullopt when `stop` is cancelled, or when the
  // channel is closed and empty.
  std::optional<T> Pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return TakeLocked();
  }

  // Like Pop, but also gives up at `deadline`.
  template <typename Clock, typename Duration>
  std::optional<T> PopUntil(std::chrono::time_point<Clock, Duration> deadline, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_until(lock, stop, deadline, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return TakeLocked();
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t Capacity() const noexcept { return capacity_; }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    ++popped_;
    not_full_.notify_one();
    taken_.notify_all();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::condition_variable_any taken_;
  std::deque<T> items_;
  std::uint64_t pushed_ = 0;
  std::uint64_t popped_ = 0;
  bool closed_ = false;
};

}  // namespace kelvoran
