// PulseAudio devices and capture streams.
//
// Every device operation opens a Pulse connection (a "context" with its own
// threaded main loop) and releases it on every way out: one per enumeration,
// one per format query, one per capture stream for the stream's whole life.
#include "platform/pulse_audio_provider.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "audio/capture_feed.hpp"
#include "core/channel.hpp"
#include "logger/kelvoran_logger.hpp"

namespace kelvoran::platform {
using audio::AudioItem;
using audio::AudioQueue;
using audio::CaptureFormat;
using audio::CaptureStream;
using audio::DeviceDispInfo;
using logger::Log;
using Clock = std::chrono::steady_clock;

namespace {

Error PulseError(std::string_view what, pa_context* ctx) {
  return Error(std::string(what) + ": " + pa_strerror(pa_context_errno(ctx)));
}

// A connection to the sound server with its own event thread. Its waits for
// the server give up once `stop` (given to Open) is requested.
class PulseContext {
 public:
  static Result<std::unique_ptr<PulseContext>> Open(std::stop_token stop = {}) {
    Log().Info("Audio context: connecting to the sound server");
    auto c = std::unique_ptr<PulseContext>(new PulseContext());
    c->loop_ = pa_threaded_mainloop_new();
    if (c->loop_ == nullptr) return c->Fail(Error("cannot create the Pulse main loop"));
    c->stop_ = stop;
    c->waker_.emplace(stop, Waker{c->loop_});
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Kelvoran");
    if (c->ctx_ == nullptr) return c->Fail(Error("cannot create the Pulse context"));
    pa_context_set_state_callback(c->ctx_, &PulseContext::OnState, c.get());
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return c->Fail(PulseError("cannot connect to the sound server", c->ctx_));
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) return c->Fail(Error("cannot start the Pulse main loop"));
    pa_threaded_mainloop_lock(c->loop_);
    pa_context_state_t state;
    while ((state = pa_context_get_state(c->ctx_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state) &&
           !stop.stop_requested()) {
      pa_threaded_mainloop_wait(c->loop_);
    }
    pa_threaded_mainloop_unlock(c->loop_);
    if (state != PA_CONTEXT_READY) {
      if (stop.stop_requested()) return Error("cancelled while connecting to the sound server");
      return c->Fail(PulseError("cannot connect to the sound server", c->ctx_));
    }
    Log().Info("Audio context: connected");
    return c;
  }

  ~PulseContext() {
    waker_.reset();  // before the loop goes, and without its lock
    if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
    if (ctx_ != nullptr) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  pa_threaded_mainloop* Loop() const { return loop_; }
  pa_context* Ctx() const { return ctx_; }

  // Runs `start` (which returns an operation) under the loop lock and waits until it is done.
  template <typename Start>
  bool Run(Start start) {
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = start();
    if (op == nullptr) {
      pa_threaded_mainloop_unlock(loop_);
      return false;
    }
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !stop_.stop_requested()) {
      pa_threaded_mainloop_wait(loop_);
    }
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    const bool ok = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop_);
    return ok;
  }

 private:
  // Wakes the waits on the loop when the stop is requested (never on the loop's own thread).
  struct Waker {
    pa_threaded_mainloop* loop;
    void operator()() const {
      pa_threaded_mainloop_lock(loop);
      pa_threaded_mainloop_signal(loop, 0);
      pa_threaded_mainloop_unlock(loop);
    }
  };

  PulseContext() = default;
  Error Fail(Error e) {
    Log().Error("Audio context: " + e.Message());
    return e;
  }
  static void OnState(pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<PulseContext*>(self)->loop_, 0); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::stop_token stop_;
  std::optional<std::stop_callback<Waker>> waker_;
};

struct PulseDevice {
  std::string name;
  std::string description;
  std::string monitor_source;  // sinks: the source that captures their mix
  bool is_monitor = false;     // sources that are the monitor of a sink
  pa_sample_spec spec{};
};

struct ServerDevices {
  std::string default_source;
  std::string default_sink;
  std::vector<PulseDevice> sources;  // inputs only: monitors are left out
  std::vector<PulseDevice> sinks;
};

Result<ServerDevices> ListServerDevices(PulseContext& c) {
  struct Ctx {
    PulseContext* c;
    ServerDevices d;
  } x{&c, {}};
  const bool ok =
      c.Run([&] {
        return pa_context_get_server_info(
            c.Ctx(),
            [](pa_context*, const pa_server_info* i, void* p) {
              auto* x = static_cast<Ctx*>(p);
              if (i != nullptr) {
                x->d.default_source = i->default_source_name ? i->default_source_name : "";
                x->d.default_sink = i->default_sink_name ? i->default_sink_name : "";
              }
              pa_threaded_mainloop_signal(x->c->Loop(), 0);
            },
            &x);
      }) &&
      c.Run([&] {
        return pa_context_get_sink_info_list(
            c.Ctx(),
            [](pa_context*, const pa_sink_info* i, int eol, void* p) {
              auto* x = static_cast<Ctx*>(p);
              if (eol == 0 && i != nullptr) {
                x->d.sinks.push_back({i->name ? i->name : "", i->description ? i->description : "",
                                      i->monitor_source_name ? i->monitor_source_name : "", false, i->sample_spec});
              }
              pa_threaded_mainloop_signal(x->c->Loop(), 0);
            },
            &x);
      }) &&
      c.Run([&] {
        return pa_context_get_source_info_list(
            c.Ctx(),
            [](pa_context*, const pa_source_info* i, int eol, void* p) {
              auto* x = static_cast<Ctx*>(p);
              if (eol == 0 && i != nullptr && i->monitor_of_sink == PA_INVALID_INDEX) {
                x->d.sources.push_back(
                    {i->name ? i->name : "", i->description ? i->description : "", "", false, i->sample_spec});
              }
              pa_threaded_mainloop_signal(x->c->Loop(), 0);
            },
            &x);
      });
  if (!ok) return PulseError("cannot list the audio devices", c.Ctx());
  return std::move(x.d);
}

// Kind 2 is the capture list; every other kind is the playback list.
const std::vector<PulseDevice>& ListOfKind(const ServerDevices& d, std::uint32_t kind) {
  return kind == audio::kDeviceCapture ? d.sources : d.sinks;
}

std::vector<DeviceDispInfo> ToDisplay(const ServerDevices& d, std::uint32_t type) {
  std::vector<DeviceDispInfo> out;
  const std::string& def = type == audio::kDeviceCapture ? d.default_source : d.default_sink;
  for (const auto& dev : ListOfKind(d, type)) {
    out.push_back({type, audio::DeviceIdFromBytes(dev.name), dev.description, !def.empty() && dev.name == def});
  }
  return out;
}

Result<std::vector<DeviceDispInfo>> GetDevicesSync(std::uint32_t type) {
  auto c = PulseContext::Open();
  if (!c.ok()) return c.error();
  auto devices = ListServerDevices(**c);
  if (!devices.ok()) return devices.error();
  return ToDisplay(*devices, type);
}

// Enumeration with a 3 s limit; a late result is dropped and never blocks its worker.
Result<std::vector<DeviceDispInfo>> GetDevices(std::uint32_t type) {
  using Outcome = Result<std::vector<DeviceDispInfo>>;
  auto result = std::make_shared<Channel<Outcome>>(1);
  std::thread([result, type] { result->TryPush(GetDevicesSync(type)); }).detach();
  if (auto r = result->PopUntil(Clock::now() + std::chrono::seconds(3))) return std::move(*r);
  Log().Error("Audio device enumeration timed out after 3 seconds");
  return Error("audio device enumeration timeout");
}

Result<DeviceDispInfo> FirstDefault(Result<std::vector<DeviceDispInfo>> list) {
  if (!list.ok()) return list.error();
  for (const auto& d : *list) {
    if (d.IsDefault) return d;
  }
  return Error(audio::kDefaultDeviceNotFound);
}

pa_sample_format_t ToPulse(std::uint32_t format) {
  switch (format) {
    case audio::kFormatU8: return PA_SAMPLE_U8;
    case audio::kFormatS16: return PA_SAMPLE_S16LE;
    case audio::kFormatS24: return PA_SAMPLE_S24LE;
    case audio::kFormatS32: return PA_SAMPLE_S32LE;
    case audio::kFormatF32: return PA_SAMPLE_FLOAT32LE;
    default: return PA_SAMPLE_INVALID;
  }
}

std::uint32_t FromPulse(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return audio::kFormatU8;
    case PA_SAMPLE_S16LE: return audio::kFormatS16;
    case PA_SAMPLE_S24LE: return audio::kFormatS24;
    case PA_SAMPLE_S32LE: return audio::kFormatS32;
    case PA_SAMPLE_FLOAT32LE: return audio::kFormatF32;
    default: return audio::kFormatUnknown;
  }
}

// One open capture stream. Its capture worker opens the device, waits until
// the stream is cancelled or the device fails, and closes the source queue on
// every way out. The device's bytes go from Pulse's read callback through a
// CaptureFeed, which never lets the callback wait.
//
// The stream's consumers hold the source queue through this state, so when
// the last of them lets go the capture stops and its worker is joined;
// cancelling the token only asks it to stop and never waits.
struct StreamState {
  StreamState(std::stop_token cancel, std::string device_id, CaptureFormat capture_format)
      : token(std::move(cancel)), id(std::move(device_id)), format(capture_format) {}

  std::shared_ptr<AudioQueue> source = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
  std::stop_token token;  // the caller's: cancelling it stops the capture
  std::string id;
  CaptureFormat format;

  std::mutex failed_mu;
  std::condition_variable_any failed_cv;
  bool failed = false;
  std::string failure;
  pa_threaded_mainloop* loop = nullptr;

  std::jthread worker;  // last: joined before the rest goes away

  void MarkFailed(std::string why) {
    std::lock_guard lock(failed_mu);
    if (failed) return;
    failed = true;
    failure = std::move(why);
    failed_cv.notify_all();
  }

  // Pulse's read callback, on its main-loop thread: copies into the feed's ring.
  static void OnRead(pa_stream* s, size_t, void* p) {
    auto* feed = static_cast<audio::CaptureFeed*>(p);
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &n) < 0) return;
      if (n == 0) break;
      if (data != nullptr) feed->Write(static_cast<const std::uint8_t*>(data), n);
      pa_stream_drop(s);
    }
  }

  static void OnStreamState(pa_stream* s, void* p) {
    auto* self = static_cast<StreamState*>(p);
    const auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      self->MarkFailed(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
    }
    pa_threaded_mainloop_signal(self->loop, 0);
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
  auto opened = PulseContext::Open(stop);
  if (!opened.ok()) return opened.error();
  auto& c = **opened;

  // The device: the capture list first, then the playback list (opened through its monitor).
  auto devices = ListServerDevices(c);
  if (!devices.ok()) return devices.error();
  std::string source_name;
  for (std::uint32_t kind : {audio::kDeviceCapture, audio::kDeviceLoopback, audio::kDeviceDuplex, audio::kDevicePlayback}) {
    for (const auto& d : ListOfKind(*devices, kind)) {
      if (audio::DeviceIdFromBytes(d.name) == id) {
        source_name = kind == audio::kDeviceCapture ? d.name : d.monitor_source;
        break;
      }
    }
    if (!source_name.empty()) break;
  }
  if (source_name.empty()) return Error(audio::kDeviceNotFound);

  pa_sample_spec spec{ToPulse(format.format), format.sample_rate, static_cast<std::uint8_t>(format.channels)};
  if (!pa_sample_spec_valid(&spec)) return Error("unsupported capture format");
  // 20 ms fragments: chunks flow at that rate instead of in bursts of seconds.
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));

  // The device counts as having delivered from here on: silence is due 3 s later.
  audio::CaptureFeed feed(source, format);

  pa_threaded_mainloop_lock(c.Loop());
  pa_stream* stream = pa_stream_new(c.Ctx(), "Kelvoran capture", &spec, nullptr);
  if (stream == nullptr) {
    pa_threaded_mainloop_unlock(c.Loop());
    return PulseError("cannot create the capture stream", c.Ctx());
  }
  loop = c.Loop();
  pa_stream_set_state_callback(stream, &StreamState::OnStreamState, this);
  pa_stream_set_read_callback(stream, &StreamState::OnRead, &feed);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  bool ok = pa_stream_connect_record(stream, source_name.c_str(), &attr, flags) == 0;
  pa_stream_state_t st = PA_STREAM_UNCONNECTED;
  while (ok && !stop.stop_requested() && (st = pa_stream_get_state(stream)) != PA_STREAM_READY) {
    if (!PA_STREAM_IS_GOOD(st)) {
      ok = false;
      break;
    }
    pa_threaded_mainloop_wait(c.Loop());
  }
  const auto close_stream = [&] {  // under the loop lock: no callback runs after this
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  };
  if (!ok) {
    Error open_error = PulseError("cannot open the audio device", c.Ctx());
    close_stream();
    pa_threaded_mainloop_unlock(c.Loop());
    return open_error;
  }
  pa_threaded_mainloop_unlock(c.Loop());

  // Capture until cancelled, or until the device goes away.
  std::optional<Error> gone;
  {
    std::unique_lock lock(failed_mu);
    if (failed_cv.wait(lock, stop, [&] { return failed; }) && !stop.stop_requested()) {
      gone = Error("аудиоустройство перестало отвечать: " + failure);
    }
  }
  pa_threaded_mainloop_lock(c.Loop());
  close_stream();
  pa_threaded_mainloop_unlock(c.Loop());
  feed.Finish(std::move(gone));
  return std::nullopt;
}

}  // namespace

Result<std::vector<DeviceDispInfo>> PulseAudioProvider::GetAllInputDevices() { return GetDevices(audio::kDeviceCapture); }

Result<std::vector<DeviceDispInfo>> PulseAudioProvider::GetAllLoopbackDevices() {
  return GetDevices(audio::kDeviceLoopback);
}

Result<DeviceDispInfo> PulseAudioProvider::GetDefaultInputDevice() { return FirstDefault(GetAllInputDevices()); }

Result<DeviceDispInfo> PulseAudioProvider::GetDefaultLoopbackDevice() { return FirstDefault(GetAllLoopbackDevices()); }

Result<DeviceDispInfo> PulseAudioProvider::GetDeviceByID(std::uint32_t type, const std::string& id) {
  auto list = GetDevices(type);
  if (!list.ok()) return list.error();
  for (const auto& d : *list) {
    if (d.ID == id) return d;
  }
  return Error(audio::kDeviceNotFound);
}

Result<std::vector<CaptureFormat>> PulseAudioProvider::GetDeviceDataFormats(std::uint32_t type, const std::string& id) {
  auto c = PulseContext::Open();
  if (!c.ok()) return c.error();
  auto devices = ListServerDevices(**c);
  if (!devices.ok()) return devices.error();
  for (const auto& d : ListOfKind(*devices, type)) {
    if (audio::DeviceIdFromBytes(d.name) == id) {
      return std::vector<CaptureFormat>{{FromPulse(d.spec.format), d.spec.channels, d.spec.rate, 0}};
    }
  }
  return Error(audio::kDeviceNotFound);
}

std::shared_ptr<CaptureStream> PulseAudioProvider::GetAudioObservable(std::stop_token token, const std::string& id,
                                                                      CaptureFormat format) {
  auto state = std::make_shared<StreamState>(std::move(token), id, format);
  state->worker = std::jthread([s = state.get()](std::stop_token owner_gone) { s->CaptureWorker(owner_gone); });
  // The stream holds its source queue through the state (see StreamState).
  return std::make_shared<CaptureStream>(std::shared_ptr<AudioQueue>(state, state->source.get()));
}

}  // namespace kelvoran::platform
