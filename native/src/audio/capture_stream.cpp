#include "audio/capture_stream.hpp"

#include <mutex>

namespace kelvoran::audio {

struct CaptureStream::State {
  std::shared_ptr<AudioQueue> source;
  std::mutex mu;
  std::vector<std::shared_ptr<AudioQueue>> subscribers;
  bool completed = false;
  bool connected = false;
  std::stop_source dispose;
  std::function<void(const Error&)> on_failure;
  std::function<void(const DevicePresence&)> on_presence;

  void Complete() {
    std::lock_guard lock(mu);
    completed = true;
    for (auto& s : subscribers) s->Close();
  }

  void Forward(std::stop_token stop) {
    while (auto item = source->Pop(stop)) {
      if (item->presence) {  // the device's news goes to its listener only
        std::function<void(const DevicePresence&)> told;
        {
          std::lock_guard lock(mu);
          told = on_presence;
        }
        if (told) told(*item->presence);
        continue;
      }
      std::vector<std::shared_ptr<AudioQueue>> targets;
      std::function<void(const Error&)> failed;
      {
        std::lock_guard lock(mu);
        targets = subscribers;
        if (item->IsError()) failed = on_failure;
      }
      if (failed) failed(*item->error);
      for (auto& s : targets) {
        // A closed subscriber queue refuses at once; a cancelled forwarding gives up.
        s->Push(*item, stop);
        if (stop.stop_requested()) break;
      }
      if (stop.stop_requested()) break;
    }
    Complete();
  }
};

CaptureStream::CaptureStream(std::shared_ptr<AudioQueue> source) : state_(std::make_shared<State>()) {
  state_->source = std::move(source);
}

CaptureStream::~CaptureStream() {
  state_->dispose.request_stop();
  // The forwarding thread (if any) is joined by the jthread; without one, close the subscribers here.
  if (!forwarding_.joinable()) state_->Complete();
}

std::shared_ptr<AudioQueue> CaptureStream::Subscribe() {
  auto queue = std::make_shared<AudioQueue>(0);
  std::lock_guard lock(state_->mu);
  // Complete sets the flag and closes the queues under this same lock, so a new queue is either in
  // the list it closes or closed here.
  if (state_->completed) {
    queue->Close();
  } else {
    state_->subscribers.push_back(queue);
  }
  return queue;
}

void CaptureStream::OnFailure(std::function<void(const Error&)> listener) {
  std::lock_guard lock(state_->mu);
  state_->on_failure = std::move(listener);
}

void CaptureStream::OnDevicePresence(std::function<void(const DevicePresence&)> listener) {
  std::lock_guard lock(state_->mu);
  state_->on_presence = std::move(listener);
}

std::function<void()> CaptureStream::Connect(std::stop_token token) {
  // The weak reference lets a caller keep the dispose operation after the stream is gone; calling
  // it then does nothing.
  std::weak_ptr<State> weak = state_;
  auto dispose = [weak] {
    if (auto s = weak.lock()) s->dispose.request_stop();
  };
  {
    std::lock_guard lock(state_->mu);
    if (state_->connected) return dispose;
    state_->connected = true;
  }
  forwarding_ = std::jthread([state = state_, token = std::move(token)](std::stop_token own) {
    // Forwarding ends on dispose, on the caller's token, or when the stream goes away.
    std::stop_source stop;
    // A callback registered on an already stopped token runs at once, so an early cancel is not
    // lost.
    std::stop_callback on_dispose(state->dispose.get_token(), [&] { stop.request_stop(); });
    std::stop_callback on_token(token, [&] { stop.request_stop(); });
    std::stop_callback on_own(own, [&] { stop.request_stop(); });
    state->Forward(stop.get_token());
  });
  return dispose;
}

}  // namespace kelvoran::audio
