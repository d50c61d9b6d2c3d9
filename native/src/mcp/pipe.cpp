/*
 * Hands bytes from a writer to a reader without a buffer of its own: Write publishes a view of the
 * caller's data and blocks until Read has drained it or an end is closed.
 */
#include "mcp/pipe.hpp"

#include <cstring>

namespace kelvoran::mcp {

Status Pipe::Write(std::string_view data) {
  std::lock_guard one_writer(write_mu_);
  std::unique_lock lock(mu_);
  if (read_closed_ || write_closed_) return Error(kClosedPipe);
  if (data.empty()) return {};
  pending_ = data;
  cv_.notify_all();
  cv_.wait(lock, [&] { return pending_.empty() || read_closed_ || write_closed_; });
  // Bytes are left, so an end closed first; the view is dropped because the caller's data may
  // vanish after the return.
  if (!pending_.empty()) {
    pending_ = {};
    return Error(kClosedPipe);
  }
  return {};
}

Result<std::size_t> Pipe::Read(char* out, std::size_t max) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !pending_.empty() || write_closed_ || read_closed_; });
  if (read_closed_) return Error(kClosedPipe);
  if (pending_.empty()) return std::size_t{0};  // end of input
  const std::size_t n = std::min(max, pending_.size());
  std::memcpy(out, pending_.data(), n);
  pending_.remove_prefix(n);
  if (pending_.empty()) cv_.notify_all();
  return n;
}

void Pipe::CloseWrite() {
  std::lock_guard lock(mu_);
  write_closed_ = true;
  cv_.notify_all();
}

void Pipe::CloseRead() {
  std::lock_guard lock(mu_);
  read_closed_ = true;
  cv_.notify_all();
}

}  // namespace kelvoran::mcp
