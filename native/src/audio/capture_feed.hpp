// CaptureFeed: carries a device's bytes from its real-time callback to a
// capture stream's source queue.
//
// The device side (Write) only copies into a ring allocated up front and wakes
// the feed's worker: it never waits, locks or allocates, so a stalled consumer
// can never hold up the device. The worker assembles whole frames and inserts
// silence while the device is quiet (CaptureAssembler), and puts the items on
// the source queue without waiting: a full queue loses its oldest item to make
// room. Bytes that find the ring full are dropped in whole frames. Both kinds
// of overrun are counted, and the worker logs them once per episode of
// dropping (DropEpisodes): one line when dropping starts, one when it has
// ended or the feed finishes, with the episode's total.
//
// Finish ends the feed: what the ring still holds is passed on, then the error
// (a device that failed), as the last item. The source queue is left open; its
// owner closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <thread>
#include <vector>

#include "audio/byte_ring.hpp"
#include "audio/capture_assembler.hpp"
#include "audio/capture_format.hpp"
#include "audio/capture_stream.hpp"
#include "audio/drop_episodes.hpp"
#include "core/error.hpp"

namespace kelvoran::audio {

class CaptureFeed {
 public:
  using Clock = std::chrono::steady_clock;

  // What was dropped so far.
  struct Overruns {
    std::uint64_t refused_bytes = 0;  // device bytes that found the ring full
    std::uint64_t evicted_bytes = 0;  // audio that the full source queue lost
  };

  // The ring holds two seconds of `format`; the device counts as having delivered now.
  CaptureFeed(std::shared_ptr<AudioQueue> source, CaptureFormat format);
  CaptureFeed(std::shared_ptr<AudioQueue> source, CaptureFormat format, std::size_t ring_bytes);
  ~CaptureFeed();  // Finish() without an error
  CaptureFeed(const CaptureFeed&) = delete;
  CaptureFeed& operator=(const CaptureFeed&) = delete;

  // The device side: `n` bytes captured now. Safe on a real-time thread. One
  // thread at a time, and never after Finish.
  void Write(const std::uint8_t* data, std::size_t n) noexcept;

  // Passes on what is left, then `error` if any, and joins the worker. Call it
  // once the device side has stopped writing.
  void Finish(std::optional<Error> error = std::nullopt);

  Overruns Dropped() const noexcept;

 private:
  CaptureFeed(std::shared_ptr<AudioQueue> source, CaptureFormat format, std::size_t ring_bytes,
              Clock::time_point opened);
  void Work();
  void Put(AudioItem item);
  void PassOnBytes();
  void ReportOverruns(Clock::time_point now, bool last);
  void ArmTimer(Clock::time_point due);
  void RunTimer(std::stop_token stop);

  const std::shared_ptr<AudioQueue> source_;
  ByteRing ring_;
  std::counting_semaphore<> wake_{0};

  // The device side's own state.
  std::size_t frame_bytes_ = 1;
  std::size_t frame_phase_ = 0;  // bytes of a begun frame at the ring's end
  std::size_t skip_ = 0;         // bytes still to drop of a frame whose start was dropped
  // Published by the device side.
  std::atomic<Clock::rep> last_write_;  // when the latest bytes were written
  std::atomic<std::uint64_t> refused_{0};

  // The worker's.
  CaptureAssembler assembler_;
  std::vector<std::uint8_t> scratch_;
  std::atomic<std::uint64_t> evicted_{0};
  DropEpisodes episodes_;

  // Finishing.
  bool finished_ = false;
  std::optional<Error> error_;
  std::atomic<bool> finishing_{false};

  // The silence timer: wakes the worker when the assembler's deadline passes.
  std::mutex timer_mu_;
  std::condition_variable_any timer_cv_;
  bool timer_armed_ = false;
  Clock::time_point timer_due_;

  std::jthread worker_;
  std::jthread timer_;
};

}  // namespace kelvoran::audio
