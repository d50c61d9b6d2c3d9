/*
 * Removes the speakers' echo from a microphone stream with two worker threads. One drains the
 * loopback into a sample buffer; the other cuts the microphone's chunks into 160-sample frames,
 * pairs each with the next buffered loopback frame or silence, runs the suppressor and pushes the
 * result to an output queue. The loopback buffer is what the two threads share, under one mutex.
 * The returned stream owns both workers and both input streams through that queue.
 */
#include "audio/echo_cancelling_stream.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/capture_format.hpp"
#include "audio/delay_estimator.hpp"
#include "logger/kelvoran_logger.hpp"

namespace kelvoran::audio {
namespace {

constexpr std::size_t kFrame = EchoSuppressor::kFrameSamples;
constexpr std::size_t kSamplesPerMs = 16;
constexpr std::size_t kTarget = 20 * kSamplesPerMs;   // the reference's wait
constexpr std::size_t kTooMuch = 80 * kSamplesPerMs;  // beyond this it is trimmed back to the wait
constexpr int kBelowEstimateMs = 10;                   // the suppressor wants the delay at or a little below the truth

// Samples of 16-bit little-endian PCM.
void AppendSamples(std::vector<std::int16_t>& to, const std::vector<std::uint8_t>& bytes) {
  // An odd last byte is dropped: 641 bytes give 320 samples.
  const std::size_t n = bytes.size() / 2;
  const std::size_t at = to.size();
  to.resize(at + n);
  for (std::size_t i = 0; i < n; ++i) {
    to[at + i] = S16Sample(&bytes[2 * i]);
  }
}

// Both workers use far, so far_mu guards it; estimator, stats and pending belong to the near
// worker and need no lock.
struct Canceller {
  std::shared_ptr<AudioQueue> out = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
  std::shared_ptr<CaptureStream> microphone, loopback;  // kept open while this works
  std::shared_ptr<AudioQueue> near_in, far_in;
  std::unique_ptr<EchoSuppressor> suppressor;
  std::function<void(const EchoStats&)> on_stats;

  std::mutex far_mu;
  std::deque<std::int16_t> far;  // the reference not yet used
  bool primed = false;           // the wait has been filled once

  DelayEstimator estimator;
  EchoStats stats;
  std::vector<std::int16_t> pending;  // microphone samples short of a whole frame

  // Members are destroyed in reverse order, and a jthread's destructor requests a stop and joins,
  // so the workers are gone before the queues, buffers and suppressor they use.
  std::jthread far_worker, near_worker;  // last: joined first

  void TakeFar(std::stop_token stop) {
    std::vector<std::int16_t> samples;
    while (auto item = far_in->Pop(stop)) {
      if (!item->chunk) continue;
      samples.clear();
      AppendSamples(samples, *item->chunk);
      std::lock_guard lock(far_mu);
      far.insert(far.end(), samples.begin(), samples.end());
      // This cap holds while no microphone frame calls NextFar: above 5440 samples (340 ms) only
      // the newest 320 stay. It is not counted in stats.trimmed.
      if (far.size() > kTarget + kTooMuch * 4) far.erase(far.begin(), far.end() - kTarget);  // long stalled: start over
    }
  }

  // The reference for the next microphone frame.
  void NextFar(std::int16_t* frame) {
    std::lock_guard lock(far_mu);
    if (!primed && far.size() >= kTarget) primed = true;
    // The cut comes at more than 1600 samples (100 ms) and leaves the newest 320.
    if (primed && far.size() > kTarget + kTooMuch) {
      far.erase(far.begin(), far.end() - kTarget);
      ++stats.trimmed;
    }
    // With 320 samples buffered and no more loopback coming, two microphone frames use them up and
    // the third gets silence. That clears primed, so silence goes on until 320 samples have
    // gathered again, and ran_dry rises once for the whole gap.
    if (!primed || far.size() < kFrame) {
      std::fill(frame, frame + kFrame, std::int16_t{0});
      if (primed && far.size() < kFrame) ++stats.ran_dry;
      if (far.size() < kFrame) primed = false;  // ran dry: wait again
      return;
    }
    std::copy(far.begin(), far.begin() + kFrame, frame);
    far.erase(far.begin(), far.begin() + kFrame);
  }

  void TakeNear(std::stop_token stop) {
    std::int16_t reference[kFrame];
    std::int16_t raw[kFrame];
    while (auto item = near_in->Pop(stop)) {
      // Items without audio go on in their place between the chunks and leave pending as it is.
      if (!item->chunk) {
        if (!out->Push(std::move(*item), stop)) break;
        continue;
      }
      AppendSamples(pending, *item->chunk);
      // 400 pending samples give 320 to process now; the other 80 wait for the next chunk.
      const std::size_t whole = pending.size() / kFrame * kFrame;
      if (whole == 0) continue;
      std::vector<std::uint8_t> bytes(whole * 2);
      for (std::size_t at = 0; at < whole; at += kFrame) {
        std::int16_t* frame = pending.data() + at;
        NextFar(reference);
        std::copy(frame, frame + kFrame, raw);
        // The estimator has to see the microphone before Near rewrites the frame in place, because
        // the echo is what it matches. It gets the same reference as the suppressor, so the delay
        // it finds already includes the buffer's wait.
        estimator.Add(reference, raw);
        const auto delay = estimator.DelayMs();
        stats.delay_found = delay.has_value();
        // An estimate of 45 ms is handed on as 35, one of 6 ms as 0; 0 also stands for no estimate
        // yet.
        stats.delay_ms = delay ? std::max(0, *delay - kBelowEstimateMs) : 0;
        suppressor->Far(reference);
        suppressor->Near(frame, stats.delay_ms);
        ++stats.frames;
        for (std::size_t i = 0; i < kFrame; ++i) {
          const auto v = static_cast<std::uint16_t>(frame[i]);
          bytes[2 * (at + i)] = static_cast<std::uint8_t>(v & 0xff);
          bytes[2 * (at + i) + 1] = static_cast<std::uint8_t>(v >> 8);
        }
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
      AudioItem processed = AudioItem::Chunk(std::move(bytes));
      processed.captured_at = item->captured_at;
      if (!out->Push(std::move(processed), stop)) break;
      // True when this chunk brought the count to or past a multiple of 100: three frames taking
      // it from 98 to 101 give 1 < 3, while 100 to 103 gives 3 < 3 and stays quiet.
      if (on_stats && stats.frames % 100 < static_cast<long>(whole / kFrame)) on_stats(stats);  // about every second
    }
    out->Close();
  }
};

}  // namespace

std::shared_ptr<CaptureStream> CancelEcho(std::shared_ptr<CaptureStream> microphone, std::shared_ptr<CaptureStream> loopback,
                                          std::unique_ptr<EchoSuppressor> suppressor,
                                          std::function<void(const EchoStats&)> on_stats) {
  auto c = std::make_shared<Canceller>();
  c->near_in = microphone->Subscribe();
  c->far_in = loopback->Subscribe();
  c->microphone = std::move(microphone);
  c->loopback = std::move(loopback);
  c->suppressor = std::move(suppressor);
  c->on_stats = std::move(on_stats);
  // The workers get a plain pointer: a shared one would let them keep the canceller alive
  // themselves, and its destructor, which stops them, would not run while they work. They start
  // last because they read the fields set above without a lock.
  c->far_worker = std::jthread([raw = c.get()](std::stop_token stop) { raw->TakeFar(stop); });
  c->near_worker = std::jthread([raw = c.get()](std::stop_token stop) { raw->TakeNear(stop); });
  // The stream holds the canceller (and through it its inputs) by its output queue.
  return std::make_shared<CaptureStream>(std::shared_ptr<AudioQueue>(c, c->out.get()));
}

}  // namespace kelvoran::audio
