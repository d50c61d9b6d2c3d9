// A recognizer that plays a script: it subscribes to its stream, keeps every
// byte it receives, and emits the given results. With `stall` it subscribes and
// never reads, as a consumer that hangs would.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/recognition_result.hpp"
#include "audio/capture_stream.hpp"
#include "audio/recognition_session_manager.hpp"

namespace kelvoran::testing {

// What a scripted recognizer saw; it outlives the recognizer, so tests read it after a session ended.
struct ScriptRecord {
  std::mutex mu;
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> errors;
  std::atomic<int> stops{0};

  std::vector<std::uint8_t> Bytes() {
    std::lock_guard lock(mu);
    return bytes;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu);
    return errors;
  }
};

class ScriptedRecognizer final : public audio::Recognizer {
 public:
  ScriptedRecognizer(std::shared_ptr<audio::CaptureStream> stream, std::vector<audio::RecognitionResult> script,
                     bool stall = false, std::shared_ptr<ScriptRecord> record = std::make_shared<ScriptRecord>())
      : stream_(std::move(stream)), script_(std::move(script)), stall_(stall), record_(std::move(record)) {}
  ~ScriptedRecognizer() override { Shutdown(); }

  std::shared_ptr<audio::ResultQueue> ResultChan() override { return results_; }
  void Start() override {
    auto queue = stream_->Subscribe();
    worker_ = std::jthread([this, queue](std::stop_token stop) {
      for (const auto& r : script_) results_->Push(r, stop);
      if (stall_) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, stop, [] { return false; });
        return;
      }
      while (auto item = queue->Pop(stop)) {
        std::lock_guard lock(record_->mu);
        if (item->IsError()) {
          record_->errors.push_back(item->error->Message());
        } else {
          record_->bytes.insert(record_->bytes.end(), item->chunk->begin(), item->chunk->end());
        }
      }
    });
  }
  void Stop() override {
    ++record_->stops;
    Shutdown();
  }
  const std::shared_ptr<ScriptRecord>& Record() const { return record_; }

 private:
  std::shared_ptr<audio::CaptureStream> stream_;
  std::vector<audio::RecognitionResult> script_;
  bool stall_;
  std::shared_ptr<audio::ResultQueue> results_ = std::make_shared<audio::ResultQueue>(audio::Recognizer::kResultCapacity);
  std::shared_ptr<ScriptRecord> record_;
  std::jthread worker_;

  void Shutdown() {
    if (worker_.joinable()) {
      worker_.request_stop();
      worker_.join();
    }
    results_->Close();
  }
};

// A factory whose recognizers (of any type) read their stream into `record` and emit nothing.
inline audio::RecognizerFactory ScriptedRecognizers(std::shared_ptr<ScriptRecord> record = std::make_shared<ScriptRecord>()) {
  return [record](const std::string&, std::shared_ptr<audio::CaptureStream> s,
                  const nlohmann::json&) -> Result<std::unique_ptr<audio::Recognizer>> {
    return std::unique_ptr<audio::Recognizer>(
        std::make_unique<ScriptedRecognizer>(std::move(s), std::vector<audio::RecognitionResult>{}, false, record));
  };
}

}  // namespace kelvoran::testing
