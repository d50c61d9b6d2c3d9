// RecognitionResult: one recognition event, and the contract of a recognizer.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/channel.hpp"
#include "core/error.hpp"

namespace kelvoran::audio {

struct PhraseText {
  std::string text;
  bool operator==(const PhraseText&) const = default;
};

struct RecognitionResult {
  PhraseText partial;           // the phrase in progress; later events replace it
  PhraseText final;             // the phrase as first finalised by the cloud recognizer
  PhraseText final_refinement;  // the finished phrase in its final form

  bool operator==(const RecognitionResult&) const = default;
  // {"partial":{"text":…},"final":{"text":…},"finalRefinement":{"text":…}}, all three always present.
  nlohmann::ordered_json ToJson() const;

  static RecognitionResult MakePartial(std::string text) { return {{std::move(text)}, {}, {}}; }
  static RecognitionResult MakeFinal(std::string text) { return {{}, {std::move(text)}, {}}; }
  static RecognitionResult MakeFinalRefinement(std::string text) { return {{}, {}, {std::move(text)}}; }
};

using ResultQueue = Channel<RecognitionResult>;

// A recognizer's news of its own health: an error (its reason, in Russian, for
// the user) when it starts failing to recognise or the reason changes; none
// when it recognises again after a failure it reported. A recognizer that
// keeps failing for the same reason says so once, however often it retries.
using HealthFunc = std::function<void(const std::optional<Error>& failing)>;

// What every recognizer does. It is created with a session's capture stream and options.
class Recognizer {
 public:
  // The capacity of a recognizer's result queue.
  static constexpr std::size_t kResultCapacity = 100;

  virtual ~Recognizer() = default;
  // Where the recognizer reports its health; set before Start. Called on the
  // recognizer's own workers, never after the recognizer is gone. A recognizer
  // that cannot fail once started keeps the default, which ignores it.
  virtual void OnHealth(HealthFunc listener) { (void)listener; }
  // The results, in order; closed when the recognizer has stopped for good.
  virtual std::shared_ptr<ResultQueue> ResultChan() = 0;
  // Starts the recognizer's workers; it subscribes to its capture stream.
  virtual void Start() = 0;
  // Stops the recognizer. Called once.
  virtual void Stop() = 0;
};

}  // namespace kelvoran::audio
