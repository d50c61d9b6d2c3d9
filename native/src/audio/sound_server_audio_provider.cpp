#include "audio/sound_server_audio_provider.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "audio/capture_feed.hpp"
#include "core/channel.hpp"
#include "logger/kelvoran_logger.hpp"

namespace kelvoran::audio {
using logger::Log;
using platform::SampleFormat;
using platform::SoundDevice;
using platform::SoundDevices;
using platform::SoundServer;
using Clock = std::chrono::steady_clock;
using Connector = SoundServerAudioProvider::Connector;

namespace {

constexpr auto kEnumerationLimit = std::chrono::seconds(3);

// A connection, with the audio context's lines in the log. A cancelled one is not a failure.
Result<std::unique_ptr<SoundServer>> Connect(const Connector& connect, std::stop_token stop = {}) {
  Log().Info("Audio context: connecting to the sound server");
  auto server = connect(std::move(stop));
  if (!server.ok()) {
    if (server.error().Code() != std::errc::operation_canceled) Log().Error("Audio context: " + server.error().Message());
    return server.error();
  }
  Log().Info("Audio context: connected");
  return server;
}

// Kind 2 is the capture list; every other kind is the playback list.
const std::vector<SoundDevice>& ListOfKind(const SoundDevices& d, std::uint32_t kind) {
  return kind == kDeviceCapture ? d.sources : d.sinks;
}

std::vector<DeviceDispInfo> ToDisplay(const SoundDevices& d, std::uint32_t type) {
  std::vector<DeviceDispInfo> out;
  for (const auto& dev : ListOfKind(d, type)) out.push_back({type, DeviceIdFromBytes(dev.name), dev.description, dev.is_default});
  return out;
}

Result<std::vector<DeviceDispInfo>> GetDevicesSync(const Connector& connect, std::uint32_t type) {
  auto server = Connect(connect);
  if (!server.ok()) return server.error();
  auto devices = (*server)->ListDevices();
  if (!devices.ok()) return devices.error();
  return ToDisplay(*devices, type);
}

Result<DeviceDispInfo> FirstDefault(Result<std::vector<DeviceDispInfo>> list) {
  if (!list.ok()) return list.error();
  for (const auto& d : *list) {
    if (d.IsDefault) return d;
  }
  return Error(kDefaultDeviceNotFound);
}

SampleFormat ToServer(std::uint32_t format) {
  switch (format) {
    case kFormatU8: return SampleFormat::kU8;
    case kFormatS16: return SampleFormat::kS16LE;
    case kFormatS24: return SampleFormat::kS24LE;
    case kFormatS32: return SampleFormat::kS32LE;
    case kFormatF32: return SampleFormat::kF32LE;
    default: return SampleFormat::kUnknown;
  }
}

std::uint32_t FromServer(SampleFormat f) {
  switch (f) {
    case SampleFormat::kU8: return kFormatU8;
    case SampleFormat::kS16LE: return kFormatS16;
    case SampleFormat::kS24LE: return kFormatS24;
    case SampleFormat::kS32LE: return kFormatS32;
    case SampleFormat::kF32LE: return kFormatF32;
    default: return kFormatUnknown;
  }
}

// How long a stream whose device went away waits between looks for it when
// the server's news of devices cannot be had.
constexpr auto kLookAgain = std::chrono::seconds(1);

// One open capture stream. Its capture worker opens the device and captures
// until the stream is cancelled. A device that goes away does not end the
// stream: the stream says so, its feed fills the gap with silence, and the
// worker opens the device again as soon as the server has it back (a stream
// that follows the default moves to each new default). Only a device that
// cannot be opened at all at the start ends the stream, with one error item.
// The device's bytes go from the server's callback through a CaptureFeed,
// which never lets the callback wait.
//
// The stream's consumers hold the source queue through this state, so when
// the last of them lets go the capture stops and its worker is joined;
// cancelling the token only asks it to stop and never waits.
struct StreamState {
  StreamState(Connector connector, std::stop_token cancel, std::string device_id, CaptureFormat capture_format,
              CaptureOptions capture_options)
      : connect(std::move(connector)),
        token(std::move(cancel)),
        id(std::move(device_id)),
        format(capture_format),
        options(capture_options) {}

  std::shared_ptr<AudioQueue> source = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
  Connector connect;
  std::stop_token token;  // the caller's: cancelling it stops the capture
  std::string id;
  CaptureFormat format;
  CaptureOptions options;

  // What wakes the capture worker: the capture's end, news of the devices.
  std::mutex mu;
  std::condition_variable_any wake;
  bool failed = false;
  std::string failure;
  bool devices_changed = false;

  std::jthread worker;  // last: joined before the rest goes away

  void MarkFailed(const std::string& why) {
    std::lock_guard lock(mu);
    if (failed) return;
    failed = true;
    failure = why;
    wake.notify_all();
  }
  void MarkChanged() {
    std::lock_guard lock(mu);
    devices_changed = true;
    wake.notify_all();
  }

  void CaptureWorker(std::stop_token stop);
  std::optional<Error> Capture(std::stop_token stop);
  // The source to capture from now (a sink through its monitor; "" when the server has no such
  // device), and in `shown` what people call the device.
  std::string Resolve(const SoundDevices& devices, std::optional<std::uint32_t>& kind, std::string* shown = nullptr) const;
  // Waits for news of the devices (or a while, when there is no news to be had); false once stopped.
  bool AwaitChange(std::stop_token stop, bool watched);
};

void StreamState::CaptureWorker(std::stop_token owner_gone) {
  // Stop on the caller's cancellation, or when the stream's last holder lets go.
  std::stop_source halt;
  std::stop_callback on_cancel(token, [&] { halt.request_stop(); });
  std::stop_callback on_owner_gone(owner_gone, [&] { halt.request_stop(); });
  const std::stop_token stop = halt.get_token();
  auto error = Capture(stop);
  if (stop.stop_requested()) {
    Log().Info("Audio observable cancel requested");
  } else if (error) {
    source->PushDroppingOldest(AudioItem::Failure(std::move(*error)));
  }
  source->Close();
}

std::string StreamState::Resolve(const SoundDevices& devices, std::optional<std::uint32_t>& kind, std::string* shown) const {
  // The device: the capture list first, then the playback list (opened through its monitor).
  if (!kind) {
    for (std::uint32_t k : {kDeviceCapture, kDeviceLoopback, kDeviceDuplex, kDevicePlayback}) {
      for (const auto& d : ListOfKind(devices, k)) {
        if (DeviceIdFromBytes(d.name) == id) {
          kind = k == kDeviceCapture ? kDeviceCapture : kDeviceLoopback;
          break;
        }
      }
      if (kind) break;
    }
    if (!kind) return {};
  }
  for (const auto& d : ListOfKind(devices, *kind)) {
    const bool wanted = options.follow_default ? d.is_default : DeviceIdFromBytes(d.name) == id;
    if (!wanted) continue;
    if (shown) *shown = d.description.empty() ? d.name : d.description;
    return *kind == kDeviceCapture ? d.name : d.monitor;
  }
  return {};
}

bool StreamState::AwaitChange(std::stop_token stop, bool watched) {
  std::unique_lock lock(mu);
  if (watched) {
    wake.wait(lock, stop, [&] { return devices_changed; });
  } else {
    wake.wait_for(lock, stop, kLookAgain, [&] { return devices_changed; });
  }
  devices_changed = false;
  return !stop.stop_requested();
}

// Opens the device and captures until `stop`. Returns the error of a failure to
// open at the start; later, the device's going and coming are news on the stream.
std::optional<Error> StreamState::Capture(std::stop_token stop) {
  auto server = Connect(connect, stop);
  if (!server.ok()) return server.error();
  // The server tells of devices that come, go or become the default.
  bool watched = (*server)->WatchDevices([this](const platform::DeviceChange&) { MarkChanged(); }).ok();

  std::optional<CaptureFeed> feed;
  std::optional<std::uint32_t> kind;
  std::string current;  // the source captured now, or last
  std::string shown;    // what people call its device
  bool lost = false;
  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(mu);
      devices_changed = false;
    }
    auto devices = (*server)->ListDevices();
    if (!devices.ok() && !feed) return devices.error();
    std::string label;
    const std::string name = devices.ok() ? Resolve(*devices, kind, &label) : std::string();
    if (name.empty()) {
      if (!feed) return Error(kDeviceNotFound);
      if (!devices.ok()) {  // the server itself went: a new connection, when there is one
        if (!AwaitChange(stop, false)) break;
        auto again = Connect(connect, stop);
        if (again.ok()) {
          server = std::move(again);
          watched = (*server)->WatchDevices([this](const platform::DeviceChange&) { MarkChanged(); }).ok();
        }
        continue;
      }
      if (!AwaitChange(stop, watched)) break;
      continue;
    }
    // The device counts as having delivered from here on: silence is due 3 s later.
    if (!feed) feed.emplace(source, format);
    auto capture = (*server)->Capture(
        name, {ToServer(format.format), format.channels, format.sample_rate},
        [&feed](const std::uint8_t* data, std::size_t n) { feed->Write(data, n); },
        [this](const std::string& why) { MarkFailed(why); });
    if (!capture.ok()) {
      if (current.empty()) {
        feed->Finish();
        return capture.error();
      }
      if (!AwaitChange(stop, watched)) break;
      continue;
    }
    if (lost) {
      Log().WithFields({{"device", name}}).Info("Audio device back: capturing again");
      source->Push(AudioItem::DeviceBack(), stop);
      lost = false;
    } else if (!current.empty() && current != name) {
      Log().WithFields({{"device", name}}).Info("Audio device: following the new default");
    }
    current = name;
    shown = label;

    // Capture until cancelled, until the device goes away, or (following the
    // default) until another device becomes the default.
    std::string gone;
    for (;;) {
      std::unique_lock lock(mu);
      wake.wait(lock, stop, [&] { return failed || devices_changed; });
      if (stop.stop_requested()) break;
      if (failed) {
        gone = failure;
        failed = false;
        break;
      }
      devices_changed = false;
      if (!options.follow_default) continue;
      lock.unlock();
      auto now = (*server)->ListDevices();
      if (now.ok() && Resolve(*now, kind) != current) break;  // a new default: move to it
    }
    capture->reset();  // no callback runs after this
    if (stop.stop_requested()) break;
    if (!gone.empty()) {
      Log().WithFields({{"device", current}, {"reason", gone}}).Warning("Audio device gone: waiting for it to come back");
      // The server's own words stay in the log: the user is told what happened and what comes next.
      const std::string device = shown.empty() ? std::string("аудиоустройство") : "аудиоустройство «" + shown + "»";
      source->Push(AudioItem::DeviceLost(device + " отключено — запись продолжится, когда оно вернётся"), stop);
      lost = true;
      if (!AwaitChange(stop, watched)) break;
    }
  }
  if (feed) feed->Finish();
  return std::nullopt;
}

// The server's news of devices, passed on as one call a little after each
// burst of it (a headset plugged in is a new source, a new sink and two new
// defaults at once), from a worker: the server's own thread only hands it on.
class ServerDeviceWatch final : public DeviceWatch {
 public:
  static constexpr auto kSettle = std::chrono::milliseconds(200);

  explicit ServerDeviceWatch(std::function<void()> changed) : changed_(std::move(changed)) {}
  ~ServerDeviceWatch() override {
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
    server_.reset();  // no callback runs after this
  }

  Status Start(const Connector& connect) {
    auto server = Connect(connect);
    if (!server.ok()) return server.error();
    server_ = std::move(*server);
    if (auto s = server_->WatchDevices([this](const platform::DeviceChange&) { Note(); }); !s.ok()) return s;
    worker_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    return {};
  }

 private:
  void Note() {
    std::lock_guard lock(mu_);
    pending_ = true;
    last_ = Clock::now();
    wake_.notify_all();
  }

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (wake_.wait(lock, stop, [&] { return pending_; })) {
      // Once the burst has settled.
      while (!stop.stop_requested() && Clock::now() - last_ < kSettle) {
        wake_.wait_for(lock, stop, kSettle, [] { return false; });
      }
      if (stop.stop_requested()) return;
      pending_ = false;
      lock.unlock();
      changed_();
      lock.lock();
    }
  }

  std::function<void()> changed_;
  std::unique_ptr<SoundServer> server_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool pending_ = false;
  Clock::time_point last_{};
  std::jthread worker_;
};

}  // namespace

SoundServerAudioProvider::SoundServerAudioProvider(Connector connect) : connect_(std::move(connect)) {}

Result<std::unique_ptr<DeviceWatch>> SoundServerAudioProvider::WatchDevices(std::function<void()> changed) {
  auto watch = std::make_unique<ServerDeviceWatch>(std::move(changed));
  if (auto s = watch->Start(connect_); !s.ok()) return s.error();
  return std::unique_ptr<DeviceWatch>(std::move(watch));
}

// Enumeration with a 3 s limit; a late result is dropped and never blocks its worker.
Result<std::vector<DeviceDispInfo>> SoundServerAudioProvider::GetDevices(std::uint32_t type) {
  using Outcome = Result<std::vector<DeviceDispInfo>>;
  auto result = std::make_shared<Channel<Outcome>>(1);
  std::thread([result, connect = connect_, type] { result->TryPush(GetDevicesSync(connect, type)); }).detach();
  if (auto r = result->PopUntil(Clock::now() + kEnumerationLimit)) return std::move(*r);
  Log().Error("Audio device enumeration timed out after 3 seconds");
  return Error("audio device enumeration timeout");
}

Result<std::vector<DeviceDispInfo>> SoundServerAudioProvider::GetAllInputDevices() { return GetDevices(kDeviceCapture); }

Result<std::vector<DeviceDispInfo>> SoundServerAudioProvider::GetAllLoopbackDevices() {
  return GetDevices(kDeviceLoopback);
}

Result<DeviceDispInfo> SoundServerAudioProvider::GetDefaultInputDevice() { return FirstDefault(GetAllInputDevices()); }

Result<DeviceDispInfo> SoundServerAudioProvider::GetDefaultLoopbackDevice() {
  return FirstDefault(GetAllLoopbackDevices());
}

Result<DeviceDispInfo> SoundServerAudioProvider::GetDeviceByID(std::uint32_t type, const std::string& id) {
  auto list = GetDevices(type);
  if (!list.ok()) return list.error();
  for (const auto& d : *list) {
    if (d.ID == id) return d;
  }
  return Error(kDeviceNotFound);
}

Result<std::vector<CaptureFormat>> SoundServerAudioProvider::GetDeviceDataFormats(std::uint32_t type,
                                                                                  const std::string& id) {
  auto server = Connect(connect_);
  if (!server.ok()) return server.error();
  auto devices = (*server)->ListDevices();
  if (!devices.ok()) return devices.error();
  for (const auto& d : ListOfKind(*devices, type)) {
    if (DeviceIdFromBytes(d.name) == id) {
      return std::vector<CaptureFormat>{{FromServer(d.spec.format), d.spec.channels, d.spec.rate, 0}};
    }
  }
  return Error(kDeviceNotFound);
}

std::shared_ptr<CaptureStream> SoundServerAudioProvider::GetAudioObservable(std::stop_token token, const std::string& id,
                                                                            CaptureFormat format, CaptureOptions options) {
  auto state = std::make_shared<StreamState>(connect_, std::move(token), id, format, options);
  state->worker = std::jthread([s = state.get()](std::stop_token owner_gone) { s->CaptureWorker(owner_gone); });
  // The stream holds its source queue through the state (see StreamState).
  return std::make_shared<CaptureStream>(std::shared_ptr<AudioQueue>(state, state->source.get()));
}

}  // namespace kelvoran::audio
