/*
 * Carries audio from the device's thread to the stream's queue. Write puts bytes into a ring and
 * wakes the worker, which empties the ring, forms items, adds due silence and pushes them on. A
 * second thread wakes the worker when silence may be due. All of them signal through one
 * semaphore, and Finish uses it for the last pass. Bytes lost at the ring and at the queue are
 * counted separately, and the worker logs them.
 */
#include "audio/capture_feed.hpp"

#include <algorithm>
#include <string>

#include "logger/kelvoran_logger.hpp"

namespace kelvoran::audio {
namespace {

// Write updates these atomics on the device's thread, where a hidden lock could make it wait.
static_assert(std::atomic<CaptureFeed::Clock::rep>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// For 48000 Hz, 2 channels and 16 bits this is 384000 bytes. Starting from size_t keeps the
// product out of 32-bit arithmetic, and the minimum of 1 keeps the ring's capacity usable as a
// divisor.
std::size_t TwoSeconds(CaptureFormat format) {
  return std::max<std::size_t>(1,
                               std::size_t{2} * format.channels * BytesPerSample(format.format) * format.sample_rate);
}

}  // namespace

CaptureFeed::CaptureFeed(std::shared_ptr<AudioQueue> source, CaptureFormat format)
    : CaptureFeed(std::move(source), format, TwoSeconds(format)) {}

CaptureFeed::CaptureFeed(std::shared_ptr<AudioQueue> source, CaptureFormat format, std::size_t ring_bytes)
    : CaptureFeed(std::move(source), format, ring_bytes, Clock::now()) {}

CaptureFeed::CaptureFeed(std::shared_ptr<AudioQueue> source, CaptureFormat format, std::size_t ring_bytes,
                         Clock::time_point opened)
    : source_(std::move(source)),
      ring_(ring_bytes),
      last_write_(opened.time_since_epoch().count()),
      assembler_(format, opened),
      scratch_(ring_bytes) {
  frame_bytes_ = assembler_.FrameBytes();
  // Set without the mutex, which is fine only because neither thread has started yet.
  timer_armed_ = true;
  timer_due_ = assembler_.Deadline();
  // The threads come last, since they use the other members as soon as they run.
  worker_ = std::jthread([this] { Work(); });
  timer_ = std::jthread([this](std::stop_token stop) { RunTimer(stop); });
}

CaptureFeed::~CaptureFeed() {
  Finish();
}

// For one thread only, as the ring has a single writer and skip_ and frame_phase_ are plain
// fields.
void CaptureFeed::Write(const std::uint8_t* data, std::size_t n) noexcept {
  const auto now = Clock::now();
  std::size_t dropped = 0;
  // The rest of a frame whose start was dropped goes too.
  const std::size_t skipped = std::min(skip_, n);
  data += skipped;
  n -= skipped;
  skip_ -= skipped;
  dropped += skipped;

  // A frame begun in the ring always finds room to be finished. What does not
  // fit is dropped from a frame boundary on, with the rest of its last frame
  // (which may come with the next delivery): the ring never loses part of a frame.
  const std::size_t room = ring_.Room();
  // How far into a frame the stream stands after this delivery, and how many bytes that frame then
  // still lacks.
  const std::size_t end_phase = (frame_phase_ + n) % frame_bytes_;
  const std::size_t finish_room = end_phase == 0 ? 0 : frame_bytes_ - end_phase;
  std::size_t take = n;
  // With 4-byte frames, phase 1, n 10 and room 8, one byte would be lacking and 11 exceeds 8. upto
  // is 9, so take is 7, which ends on a frame boundary; 3 bytes are dropped and the next delivery
  // loses its first byte.
  if (n + finish_room > room) {
    const std::size_t upto = frame_phase_ + std::min(n, room);
    take = upto - upto % frame_bytes_ - frame_phase_;
    skip_ = finish_room;
  }
  if (take > 0) {
    // The result needs no check: take is at most room, and the reader can only add to the room.
    ring_.Write(data, take);
    frame_phase_ = (frame_phase_ + take) % frame_bytes_;
    // Stored after the bytes, so a worker that sees this time also finds them in the ring or has
    // already read them.
    last_write_.store(now.time_since_epoch().count(), std::memory_order_release);
  }
  dropped += n - take;
  if (dropped > 0) refused_.fetch_add(dropped, std::memory_order_relaxed);
  if (take > 0) wake_.release();
}

// Later calls do nothing. The plain field error_ is written before the release store of
// finishing_, which lets the worker read it after its acquire load. Bytes written after the
// worker's last pass stay in the ring.
void CaptureFeed::Finish(std::optional<Error> error) {
  if (finished_) return;
  finished_ = true;
  error_ = std::move(error);
  finishing_.store(true, std::memory_order_release);
  wake_.release();
  // The worker goes first because it still arms the timer; a late wake-up from the timer then has
  // no effect.
  worker_.join();
  timer_.request_stop();
  timer_.join();
}

// Two separate loads, so the figures need not belong to the same instant.
CaptureFeed::Overruns CaptureFeed::Dropped() const noexcept {
  return {refused_.load(std::memory_order_relaxed), evicted_.load(std::memory_order_relaxed)};
}

void CaptureFeed::Work() {
  while (true) {
    wake_.acquire();
    // Read before the ring is emptied: bytes written before Finish are then certain to be in this
    // last pass. Read afterwards, it could end the loop with bytes left behind.
    const bool last = finishing_.load(std::memory_order_acquire);
    PassOnBytes();
    const auto now = Clock::now();
    if (last) {
      // Follows the last bytes, so listeners get the audio before the failure.
      if (error_) Put(AudioItem::Failure(*error_));
      ReportOverruns(now, true);
      return;
    }
    // Wake-ups for bytes come through here as well; OnTimer gives nothing before its deadline.
    if (auto silence = assembler_.OnTimer(now)) Put(std::move(*silence));
    ReportOverruns(now, false);
    ArmTimer(assembler_.Deadline());
  }
}

void CaptureFeed::PassOnBytes() {
  // The time is read before the bytes: it is that of a write whose bytes are
  // among them or were passed on before (or the opening time), never later.
  const Clock::time_point at{Clock::duration(last_write_.load(std::memory_order_acquire))};
  // scratch_ is as large as the ring, so one read takes all that waits. Wake-ups left over from
  // earlier writes find nothing and return.
  const std::size_t n = ring_.Read(scratch_.data(), scratch_.size());
  if (n == 0) return;
  if (auto chunk = assembler_.OnBytes(at, std::span<const std::uint8_t>(scratch_.data(), n))) Put(std::move(*chunk));
}

// A full queue gives up its oldest item for the new one. Only chunks count as lost bytes, silence
// included; an evicted error adds nothing.
void CaptureFeed::Put(AudioItem item) {
  std::optional<AudioItem> dropped;
  source_->PushDroppingOldest(std::move(item), &dropped);
  if (dropped && dropped->chunk) evicted_.fetch_add(dropped->chunk->size(), std::memory_order_relaxed);
}

void CaptureFeed::ReportOverruns(Clock::time_point now, bool last) {
  const DropEpisodes::Bytes so_far{refused_.load(std::memory_order_relaxed), evicted_.load(std::memory_order_relaxed)};
  // Gets running totals, not the loss since the last call. The last pass closes the episode, as no
  // later call could.
  const auto report = last ? episodes_.Close(now, so_far) : episodes_.Observe(now, so_far);
  if (!report) return;
  const auto& d = report->dropped;
  if (!report->ended) {
    logger::Log()
        .WithFields({{"ring_bytes", d.ring}, {"queue_bytes", d.queue}})
        .Warning("Capture overrun: dropping audio");
    return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(report->lasted).count();
  logger::Log()
      .WithFields({{"ring_bytes", d.ring}, {"queue_bytes", d.queue}, {"duration_ms", static_cast<long long>(ms)}})
      .Warning("Capture overrun: dropped " + std::to_string(d.Total()) + " bytes of audio");
}

void CaptureFeed::ArmTimer(Clock::time_point due) {
  std::lock_guard lock(timer_mu_);
  // An unarmed timer thread sleeps without a time limit, so it must be woken for any deadline.
  const bool sooner = !timer_armed_ || due < timer_due_;
  timer_armed_ = true;
  timer_due_ = due;
  // A later deadline is noticed when the earlier one passes.
  if (sooner) timer_cv_.notify_one();
}

void CaptureFeed::RunTimer(std::stop_token stop) {
  std::unique_lock lock(timer_mu_);
  while (!stop.stop_requested()) {
    if (!timer_armed_) {
      timer_cv_.wait(lock, stop, [&] { return timer_armed_; });
      continue;
    }
    const auto due = timer_due_;
    if (Clock::now() < due) {
      // If the deadline moves from 3 s to 5 s during this wait, the thread wakes at 3 s, reads 5 s
      // on the next round and sleeps again.
      timer_cv_.wait_until(lock, stop, due, [&] { return !timer_armed_ || timer_due_ < due; });
      continue;
    }
    // Left armed, the passed deadline would make this loop release the semaphore over and over
    // until the worker set a new one.
    timer_armed_ = false;  // until the worker has dealt with it
    wake_.release();
  }
}

}  // namespace kelvoran::audio
