// YandexRecognizer: streaming recognition by the cloud recognizer (or the
// self-hosted service, which speaks the same protocol) over gRPC.
//
// One bidirectional stream at a time: the session options first, then every
// captured chunk as it comes; partial, final and refined-final events become
// results. Each stream is replaced after a period (240 s). After a failed
// attempt the next one waits 1 s, doubling up to 30 s, until a stream is
// established again. The gRPC types stay inside the implementation.
//
// The recognizer always takes what its capture stream delivers, so it never
// holds back the stream's other consumers: up to 100 chunks wait for the next
// stream, and while no stream can be established the oldest of them are
// discarded (one log line tells how much, once a stream is up again or the
// recognizer stops). It reports its health: a failing attempt with the reason
// for the user (once while the reason stays the same), and "working" once a
// stream is established again.
//
// Audio sent on a stream that the server then breaks off (the instance behind
// a load balancer died, say) is not lost: the audio sent since the stream's
// last finished phrase (up to 30 s) goes first on the next stream, so the
// phrase in progress is heard from its start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/capture_stream.hpp"
#include "audio/recognition_result.hpp"
#include "core/result.hpp"
#include "core/worker_group.hpp"

namespace kelvoran::audio {

class SpeechClient;

class YandexRecognizer final : public Recognizer {
 public:
  struct Timing {
    std::chrono::milliseconds period{std::chrono::seconds(240)};
    std::chrono::milliseconds first_retry{std::chrono::seconds(1)};
    std::chrono::milliseconds max_retry{std::chrono::seconds(30)};
    std::chrono::milliseconds connect_limit{std::chrono::seconds(20)};
  };

  // Reads the options ("token", "languages", "pause") and connects to the
  // configured endpoint.
  static Result<std::unique_ptr<Recognizer>> New(std::shared_ptr<CaptureStream> stream, const nlohmann::json& options);
  // The same with another endpoint and timing (tests).
  static Result<std::unique_ptr<Recognizer>> New(std::shared_ptr<CaptureStream> stream, const nlohmann::json& options,
                                                 const std::string& endpoint, Timing timing);
  ~YandexRecognizer() override;

  std::shared_ptr<ResultQueue> ResultChan() override { return result_chan_; }
  void OnHealth(HealthFunc listener) override { health_ = std::move(listener); }
  void Start() override;
  void Stop() override;

  struct Impl;

 private:
  YandexRecognizer() = default;
  void SubscribeAudio(std::shared_ptr<AudioQueue> subscription);
  void ConnectionLoop();
  // Health news: `reason` when an attempt failed, none once a stream is established.
  void ReportFailing(const std::string& reason);
  void ReportWorking();
  void LogDiscarded();
  // The unfinished phrase's audio: what a stream sent, and what a finished phrase leaves of it.
  void Remember(const AudioChunk& chunk);
  void PhraseFinished();

  std::vector<std::string> languages_;
  std::int64_t eou_pause_ms_ = 500;  // the end-of-utterance pause between words
  std::shared_ptr<CaptureStream> source_;
  std::string token_;
  Timing timing_;
  std::shared_ptr<SpeechClient> sdk_;
  std::shared_ptr<Channel<AudioChunk>> audio_chan_;
  std::shared_ptr<ResultQueue> result_chan_;
  std::stop_source ctx_;
  // A chunk taken for a stream that ended before it was sent: the next stream sends it first.
  std::optional<AudioChunk> carried_;
  // The audio the current stream sent since its last finished phrase (the
  // stream's sender adds to it, its receiver trims it); a stream the server
  // broke off hands it to the next one, which sends it first (`replay_`).
  std::mutex unfinished_mu_;
  std::deque<AudioChunk> unfinished_;
  std::size_t unfinished_bytes_ = 0;
  std::deque<AudioChunk> replay_;
  HealthFunc health_;
  std::optional<std::string> reported_failure_;  // the reason last reported, until a stream is up again
  std::atomic<std::uint64_t> discarded_bytes_{0};  // audio dropped while waiting for a stream, not yet logged
  WorkerGroup wg_;
  bool started_ = false;
};

}  // namespace kelvoran::audio
