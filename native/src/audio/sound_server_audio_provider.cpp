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

// One open capture stream. Its capture worker opens the device, waits until
// the stream is cancelled or the device fails, and closes the source queue on
// every way out. The device's bytes go from the server's callback through a
// CaptureFeed, which never lets the callback wait.
//
// The stream's consumers hold the source queue through this state, so when
// the last of them lets go the capture stops and its worker is joined;
// cancelling the token only asks it to stop and never waits.
struct StreamState {
  StreamState(Connector connector, std::stop_token cancel, std::string device_id, CaptureFormat capture_format)
      : connect(std::move(connector)), token(std::move(cancel)), id(std::move(device_id)), format(capture_format) {}

  std::shared_ptr<AudioQueue> source = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
  Connector connect;
  std::stop_token token;  // the caller's: cancelling it stops the capture
  std::string id;
  CaptureFormat format;

  std::mutex failed_mu;
  std::condition_variable_any failed_cv;
  bool failed = false;
  std::string failure;

  std::jthread worker;  // last: joined before the rest goes away

  void MarkFailed(const std::string& why) {
    std::lock_guard lock(failed_mu);
    if (failed) return;
    failed = true;
    failure = why;
    failed_cv.notify_all();
  }

  void CaptureWorker(std::stop_token stop);
  std::optional<Error> Capture(std::stop_token stop);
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

// Opens the device and captures until `stop`. Returns the error of a failure to
// open; a device that fails later reaches the feed's consumers as its last item.
std::optional<Error> StreamState::Capture(std::stop_token stop) {
  auto server = Connect(connect, stop);
  if (!server.ok()) return server.error();

  // The device: the capture list first, then the playback list (opened through its monitor).
  auto devices = (*server)->ListDevices();
  if (!devices.ok()) return devices.error();
  std::string source_name;
  for (std::uint32_t kind : {kDeviceCapture, kDeviceLoopback, kDeviceDuplex, kDevicePlayback}) {
    for (const auto& d : ListOfKind(*devices, kind)) {
      if (DeviceIdFromBytes(d.name) == id) {
        source_name = kind == kDeviceCapture ? d.name : d.monitor;
        break;
      }
    }
    if (!source_name.empty()) break;
  }
  if (source_name.empty()) return Error(kDeviceNotFound);

  // The device counts as having delivered from here on: silence is due 3 s later.
  CaptureFeed feed(source, format);
  auto capture = (*server)->Capture(
      source_name, {ToServer(format.format), format.channels, format.sample_rate},
      [&feed](const std::uint8_t* data, std::size_t n) { feed.Write(data, n); },
      [this](const std::string& why) { MarkFailed(why); });
  if (!capture.ok()) return capture.error();

  // Capture until cancelled, or until the device goes away.
  std::optional<Error> gone;
  {
    std::unique_lock lock(failed_mu);
    if (failed_cv.wait(lock, stop, [&] { return failed; }) && !stop.stop_requested()) {
      gone = Error("аудиоустройство перестало отвечать: " + failure);
    }
  }
  capture->reset();  // no callback runs after this
  feed.Finish(std::move(gone));
  return std::nullopt;
}

}  // namespace

SoundServerAudioProvider::SoundServerAudioProvider(Connector connect) : connect_(std::move(connect)) {}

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
                                                                            CaptureFormat format) {
  auto state = std::make_shared<StreamState>(connect_, std::move(token), id, format);
  state->worker = std::jthread([s = state.get()](std::stop_token owner_gone) { s->CaptureWorker(owner_gone); });
  // The stream holds its source queue through the state (see StreamState).
  return std::make_shared<CaptureStream>(std::shared_ptr<AudioQueue>(state, state->source.get()));
}

}  // namespace kelvoran::audio
