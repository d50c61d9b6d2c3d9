// DropEpisodes: when to tell of the audio a capture stream drops.
//
// Dropping comes in episodes: a consumer stalls, or nobody takes the audio for
// a while, and every delivery loses some until it catches up. An episode is
// told twice, whatever it lasts: once when dropping starts, with the first
// drops, and once when it ends, with the episode's totals. It ends when no
// byte was dropped for `quiet`, or when the stream closes.
//
// The class keeps no clock of its own: every call says what time it is and
// how much was dropped so far in all. One thread uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kelvoran::audio {

class DropEpisodes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kQuiet = std::chrono::seconds(2);

  // Bytes dropped, by where they were lost.
  struct Bytes {
    std::uint64_t ring = 0;   // device bytes that found the ring full
    std::uint64_t queue = 0;  // audio that the full source queue lost
    std::uint64_t Total() const noexcept { return ring + queue; }
    bool operator==(const Bytes&) const = default;
  };

  struct Report {
    bool ended = false;        // false: dropping started; true: the episode is over
    Bytes dropped;             // of this episode so far
    Clock::duration lasted{};  // from its first drop seen to its last
  };

  explicit DropEpisodes(Clock::duration quiet = kQuiet) : quiet_(quiet) {}

  // The totals dropped so far, as seen at `now`: what to tell, if anything.
  std::optional<Report> Observe(Clock::time_point now, Bytes so_far) {
    if (so_far != seen_) {
      seen_ = so_far;
      last_drop_ = now;
      if (open_) return std::nullopt;
      open_ = true;
      first_drop_ = now;
      return Report{false, Since(told_), {}};
    }
    if (!open_ || now - last_drop_ < quiet_) return std::nullopt;
    return End();
  }

  // The stream closed at `now` with these totals: the end of an episode, or of
  // drops that were never told of.
  std::optional<Report> Close(Clock::time_point now, Bytes so_far) {
    if (so_far != seen_) {
      seen_ = so_far;
      last_drop_ = now;
      if (!open_) first_drop_ = now;
      open_ = true;
    }
    if (!open_) return std::nullopt;
    return End();
  }

 private:
  Bytes Since(Bytes before) const { return {seen_.ring - before.ring, seen_.queue - before.queue}; }

  Report End() {
    Report r{true, Since(told_), last_drop_ - first_drop_};
    told_ = seen_;
    open_ = false;
    return r;
  }

  const Clock::duration quiet_;
  Bytes seen_;  // the totals last seen
  Bytes told_;  // the totals when the last episode ended
  bool open_ = false;
  Clock::time_point first_drop_{};
  Clock::time_point last_drop_{};
};

}  // namespace kelvoran::audio
