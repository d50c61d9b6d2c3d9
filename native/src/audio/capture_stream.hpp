// CaptureStream: a multicast stream of audio items over one source queue.
//
// Subscribe returns a subscriber's own queue; Connect starts the forwarding
// (once) and returns its dispose operation. The forwarding takes each item from
// the source queue and hands it to every subscriber in registration order; a
// subscriber queue has no buffer, so the slowest subscriber paces the stream.
// Items put on the source queue before Connect wait there. When the source
// queue is closed, or the forwarding is disposed or its token cancelled, every
// subscriber queue is closed. A failure listener learns of every error item
// as it is forwarded (a device that could not be opened); a presence listener
// learns of the device's news (gone, back), which subscribers never see.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"

namespace kelvoran::audio {

// A chunk of interleaved little-endian PCM, a whole number of frames. Shared by
// every subscriber; nobody changes it after it was made.
using AudioChunk = std::shared_ptr<const std::vector<std::uint8_t>>;

// News of a stream's device that does not end the stream: it went away (the
// stream goes on with silence and takes the device again when it is back), or
// it is back.
struct DevicePresence {
  bool present = true;
  std::string reason;  // why it went away
};

// One item of a capture stream: a chunk, an error, or news of its device.
struct AudioItem {
  AudioChunk chunk;
  std::optional<Error> error;
  // When the device (or the silence fill) produced the item.
  std::chrono::steady_clock::time_point captured_at = std::chrono::steady_clock::now();
  std::optional<DevicePresence> presence = std::nullopt;

  static AudioItem Chunk(std::vector<std::uint8_t> bytes) {
    return AudioItem{std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), std::nullopt};
  }
  static AudioItem Failure(Error e) { return AudioItem{nullptr, std::move(e)}; }
  static AudioItem DeviceLost(std::string reason) {
    AudioItem item;
    item.presence = DevicePresence{false, std::move(reason)};
    return item;
  }
  static AudioItem DeviceBack() {
    AudioItem item;
    item.presence = DevicePresence{true, {}};
    return item;
  }
  bool IsError() const { return error.has_value(); }
};

using AudioQueue = Channel<AudioItem>;

class CaptureStream {
 public:
  // The capacity of a source queue.
  static constexpr std::size_t kSourceCapacity = 10;

  explicit CaptureStream(std::shared_ptr<AudioQueue> source);
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  // A new subscriber's queue; it receives only items forwarded from now on.
  std::shared_ptr<AudioQueue> Subscribe();
  // Starts the forwarding once (later calls start nothing new) and returns the
  // dispose operation, which cancels it.
  std::function<void()> Connect(std::stop_token token = {});
  // Called on the forwarding worker with each error item, before the
  // subscribers get it; it must not block. Set it before Connect.
  void OnFailure(std::function<void(const Error&)> listener);
  // Called on the forwarding worker with the device's news; it must not block.
  // Set it before Connect.
  void OnDevicePresence(std::function<void(const DevicePresence&)> listener);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::jthread forwarding_;
};

}  // namespace kelvoran::audio
