// PulseAudio devices and capture streams.
//
// Every device operation opens a Pulse connection (a "context" with its own
// threaded main loop) and releases it on every way out: one per enumeration,
// one per format query, one per capture stream for the stream's whole life.
#include "platform/pulse_audio_provider.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/channel.hpp"
#include "core/wait_group.hpp"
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

// A connection to the sound server with its own event thread.
class PulseContext {
 public:
  static Result<std::unique_ptr<PulseContext>> Open() {
    Log().Info("Audio context: connecting to the sound server");
    auto c = std::unique_ptr<PulseContext>(new PulseContext());
    c->loop_ = pa_threaded_mainloop_new();
    if (c->loop_ == nullptr) return c->Fail(Error("cannot create the Pulse main loop"));
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Kelvoran");
    if (c->ctx_ == nullptr) return c->Fail(Error("cannot create the Pulse context"));
    pa_context_set_state_callback(c->ctx_, &PulseContext::OnState, c.get());
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return c->Fail(PulseError("cannot connect to the sound server", c->ctx_));
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) return c->Fail(Error("cannot start the Pulse main loop"));
    pa_threaded_mainloop_lock(c->loop_);
    pa_context_state_t state;
    while ((state = pa_context_get_state(c->ctx_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
      pa_threaded_mainloop_wait(c->loop_);
    }
    pa_threaded_mainloop_unlock(c->loop_);
    if (state != PA_CONTEXT_READY) return c->Fail(PulseError("cannot connect to the sound server", c->ctx_));
    Log().Info("Audio context: connected");
    return c;
  }

  ~PulseContext() {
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
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    const bool ok = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop_);
    return ok;
  }

 private:
  PulseContext() = default;
  Error Fail(Error e) {
    Log().Error("Audio context: " + e.Message());
    return e;
  }
  static void OnState(pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<PulseContext*>(self)->loop_, 0); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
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

// One open capture stream: the capture worker, the device's callbacks, the
// silence worker and the closer worker share it.
struct StreamState : std::enable_shared_from_this<StreamState> {
  std::shared_ptr<AudioQueue> source = std::make_shared<AudioQueue>(CaptureStream::kSourceCapacity);
  std::stop_token token;  // the caller's: cancelling it stops the capture
  // Ends the silence worker and every hand-off: on cancellation, or when the device goes away.
  std::stop_source halt;
  std::optional<std::stop_callback<std::function<void()>>> halt_on_cancel;
  std::string id;
  CaptureFormat format;

  std::mutex mu;  // the stream lock: callbacks and silence, in order
  std::condition_variable_any timer_cv;
  Clock::time_point silence_deadline;  // the silence timer
  Clock::time_point last_delivery;
  double bytes_per_second = 0;
  std::uint32_t frame_bytes = 0;
  std::vector<std::uint8_t> partial;  // bytes of an incomplete frame, kept for the next callback

  pa_threaded_mainloop* loop = nullptr;
  WaitGroup group;
  std::mutex failed_mu;
  std::condition_variable_any failed_cv;
  bool failed = false;
  std::string failure;

  void Put(AudioItem item) { source->Push(std::move(item), halt.get_token()); }

  // The device delivered `n` bytes.
  void OnData(const std::uint8_t* data, std::size_t n) {
    std::lock_guard lock(mu);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(partial.size() + n);
    bytes.insert(bytes.end(), partial.begin(), partial.end());
    bytes.insert(bytes.end(), data, data + n);
    const std::size_t whole = frame_bytes == 0 ? bytes.size() : bytes.size() - bytes.size() % frame_bytes;
    partial.assign(bytes.begin() + static_cast<std::ptrdiff_t>(whole), bytes.end());
    bytes.resize(whole);
    if (bytes.empty()) return;
    Put(AudioItem::Chunk(std::move(bytes)));
    last_delivery = Clock::now();
    silence_deadline = last_delivery + std::chrono::seconds(3);
    timer_cv.notify_all();
  }

  void SilenceLoop(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      // Wait for the timer (its deadline moves whenever the device delivers).
      if (timer_cv.wait_until(lock, stop, silence_deadline, [&] { return false; })) continue;
      if (stop.stop_requested()) break;
      if (Clock::now() < silence_deadline) continue;
      const double elapsed = std::chrono::duration<double>(Clock::now() - last_delivery).count();
      auto count = static_cast<std::uint64_t>(bytes_per_second * elapsed);
      if (frame_bytes > 0) count -= count % frame_bytes;
      if (count > 0) {
        Put(AudioItem::Chunk(std::vector<std::uint8_t>(count, 0)));
        last_delivery = Clock::now();
      }
      silence_deadline = Clock::now() + std::chrono::seconds(1);
    }
  }

  void MarkFailed(std::string why) {
    std::lock_guard lock(failed_mu);
    if (failed) return;
    failed = true;
    failure = std::move(why);
    failed_cv.notify_all();
  }

  static void OnRead(pa_stream* s, size_t, void* p) {
    auto* self = static_cast<StreamState*>(p);
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &n) < 0) return;
      if (n == 0) break;
      if (data != nullptr) self->OnData(static_cast<const std::uint8_t*>(data), n);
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

  void CaptureWorker();
};

void StreamState::CaptureWorker() {
  auto fail = [&](Error e) { Put(AudioItem::Failure(std::move(e))); };

  auto opened = PulseContext::Open();
  if (!opened.ok()) return fail(opened.error());
  auto& c = **opened;

  // The device: the capture list first, then the playback list (opened through its monitor).
  auto devices = ListServerDevices(c);
  if (!devices.ok()) return fail(devices.error());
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
  if (source_name.empty()) return fail(Error(audio::kDeviceNotFound));

  {
    std::lock_guard lock(mu);
    last_delivery = Clock::now();
  }

  pa_sample_spec spec{ToPulse(format.format), format.sample_rate, static_cast<std::uint8_t>(format.channels)};
  if (!pa_sample_spec_valid(&spec)) return fail(Error("unsupported capture format"));
  frame_bytes = static_cast<std::uint32_t>(pa_frame_size(&spec));
  // 20 ms fragments: chunks flow at that rate instead of in bursts of seconds.
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));

  pa_threaded_mainloop_lock(c.Loop());
  pa_stream* stream = pa_stream_new(c.Ctx(), "Kelvoran capture", &spec, nullptr);
  if (stream == nullptr) {
    pa_threaded_mainloop_unlock(c.Loop());
    return fail(PulseError("cannot create the capture stream", c.Ctx()));
  }
  loop = c.Loop();
  pa_stream_set_state_callback(stream, &StreamState::OnStreamState, this);
  pa_stream_set_read_callback(stream, &StreamState::OnRead, this);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  bool ok = pa_stream_connect_record(stream, source_name.c_str(), &attr, flags) == 0;
  pa_stream_state_t st = PA_STREAM_UNCONNECTED;
  while (ok && (st = pa_stream_get_state(stream)) != PA_STREAM_READY) {
    if (!PA_STREAM_IS_GOOD(st)) {
      ok = false;
      break;
    }
    pa_threaded_mainloop_wait(c.Loop());
  }
  Error open_error = ok ? Error("") : PulseError("cannot open the audio device", c.Ctx());
  if (!ok) {
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
  pa_threaded_mainloop_unlock(c.Loop());
  if (!ok) return fail(open_error);

  // Silence for the time the device stays quiet.
  bytes_per_second = static_cast<double>(static_cast<std::uint32_t>(format.channels * audio::BytesPerSample(format.format) *
                                                                    format.sample_rate));
  group.Add();
  std::thread([self = shared_from_this()] {
    self->SilenceLoop(self->halt.get_token());
    self->group.Done();
  }).detach();

  // Capture until cancelled, or until the device goes away.
  {
    std::unique_lock lock(failed_mu);
    failed_cv.wait(lock, token, [&] { return failed; });
  }
  if (token.stop_requested()) {
    Log().Info("Audio observable cancel requested");
  } else {
    fail(Error("аудиоустройство перестало отвечать: " + failure));
    halt.request_stop();
  }
  pa_threaded_mainloop_lock(c.Loop());
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  pa_threaded_mainloop_unlock(c.Loop());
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
  auto state = std::make_shared<StreamState>();
  state->token = token;
  state->halt_on_cancel.emplace(token, std::function<void()>([s = state.get()] { s->halt.request_stop(); }));
  state->id = id;
  state->format = format;
  state->silence_deadline = Clock::now() + std::chrono::seconds(3);
  state->frame_bytes = format.channels * audio::BytesPerSample(format.format);

  state->group.Add();
  std::thread([state] {
    state->CaptureWorker();
    state->group.Done();
  }).detach();
  // The closer: once the workers have ended, close the source queue, which completes the stream.
  std::thread([state] {
    state->group.Wait();
    state->source->Close();
  }).detach();
  return std::make_shared<CaptureStream>(state->source);
}

}  // namespace kelvoran::platform
