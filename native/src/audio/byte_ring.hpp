// ByteRing: a fixed-size byte queue between exactly one writer and one reader.
//
// All its room is allocated up front. Neither side ever waits, locks or
// allocates: a write takes what fits and reports how much that was; a read
// takes what is there. Bytes come out in the order they went in. Write and
// Room belong to the writer's thread, Read and Readable to the reader's.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace kelvoran::audio {

class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity) : buffer_(capacity) {}
  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;

  std::size_t Capacity() const noexcept { return buffer_.size(); }

  // Writer: bytes that a write can take now (the reader may free more meanwhile).
  std::size_t Room() const noexcept {
    return Capacity() -
           static_cast<std::size_t>(written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
  }

  // Writer: copies as much of `data` as fits and returns how many bytes that was.
  std::size_t Write(const std::uint8_t* data, std::size_t n) noexcept {
    const std::uint64_t at = written_.load(std::memory_order_relaxed);
    n = std::min(n, Room());
    if (n == 0) return 0;
    const auto [pos, first] = Piece(at, n);
    std::memcpy(buffer_.data() + pos, data, first);
    std::memcpy(buffer_.data(), data + first, n - first);
    written_.store(at + n, std::memory_order_release);
    return n;
  }

  // Reader: bytes waiting to be read.
  std::size_t Readable() const noexcept {
    return static_cast<std::size_t>(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed));
  }

  // Reader: moves up to `max` waiting bytes to `out` and returns how many.
  std::size_t Read(std::uint8_t* out, std::size_t max) noexcept {
    const std::uint64_t at = read_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(max, Readable());
    if (n == 0) return 0;
    const auto [pos, first] = Piece(at, n);
    std::memcpy(out, buffer_.data() + pos, first);
    std::memcpy(out + first, buffer_.data(), n - first);
    read_.store(at + n, std::memory_order_release);
    return n;
  }

 private:
  // Where `n` bytes at the stream offset `at` start in the buffer, and how many
  // of them fit before its end; the rest continue at its start.
  std::pair<std::size_t, std::size_t> Piece(std::uint64_t at, std::size_t n) const noexcept {
    const auto pos = static_cast<std::size_t>(at % Capacity());
    return {pos, std::min(n, Capacity() - pos)};
  }

  std::vector<std::uint8_t> buffer_;
  // Bytes ever written and ever read; each side moves only its own.
  alignas(64) std::atomic<std::uint64_t> written_{0};
  alignas(64) std::atomic<std::uint64_t> read_{0};
};

}  // namespace kelvoran::audio
