// The sound server on Linux: PulseAudio, or PipeWire's pulse server, through
// libpulse. A connection is a Pulse "context" with its own threaded main loop;
// every callback below runs on that loop's thread, with the loop locked.
#include <pulse/pulseaudio.h>

#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "platform/sound_server.hpp"

namespace kelvoran::platform {
namespace {

// Reads the context's last error, so it belongs right after the failed call; a later call on the
// same context can replace the reason.
Error PulseError(std::string_view what, pa_context* ctx) {
  return Error(std::string(what) + ": " + pa_strerror(pa_context_errno(ctx)));
}

std::string Text(const char* s) { return s ? s : ""; }

pa_sample_format_t ToPulse(SampleFormat format) {
  switch (format) {
    case SampleFormat::kU8: return PA_SAMPLE_U8;
    case SampleFormat::kS16LE: return PA_SAMPLE_S16LE;
    case SampleFormat::kS24LE: return PA_SAMPLE_S24LE;
    case SampleFormat::kS32LE: return PA_SAMPLE_S32LE;
    case SampleFormat::kF32LE: return PA_SAMPLE_FLOAT32LE;
    // pa_sample_spec_valid turns PA_SAMPLE_INVALID down, which is how Capture refuses a format
    // without a Pulse match.
    default: return PA_SAMPLE_INVALID;
  }
}

SampleSpec FromPulse(const pa_sample_spec& spec) {
  SampleFormat format = SampleFormat::kUnknown;
  switch (spec.format) {
    case PA_SAMPLE_U8: format = SampleFormat::kU8; break;
    case PA_SAMPLE_S16LE: format = SampleFormat::kS16LE; break;
    case PA_SAMPLE_S24LE: format = SampleFormat::kS24LE; break;
    case PA_SAMPLE_S32LE: format = SampleFormat::kS32LE; break;
    case PA_SAMPLE_FLOAT32LE: format = SampleFormat::kF32LE; break;
    default: break;
  }
  return {format, spec.channels, spec.rate};
}

// Wakes the waits on the loop when the stop is requested (never on the loop's own thread).
struct Waker {
  pa_threaded_mainloop* loop;
  void operator()() const {
    // A waiter holds the lock from its check of the stop token until it sleeps, so taking the lock
    // here keeps the signal from falling between the two and being lost.
    pa_threaded_mainloop_lock(loop);
    pa_threaded_mainloop_signal(loop, 0);
    pa_threaded_mainloop_unlock(loop);
  }
};

// The news of one connection: keeps the server's devices by index (a removal
// names only the index) and its defaults, and reports what changes. The server
// answers a connection in order, so a device is either in the first lists or
// reported as added after them, never both.
class DeviceWatch {
 public:
  DeviceWatch(pa_threaded_mainloop* loop, SoundServer::ChangeCallback on_change)
      : loop_(loop), on_change_(std::move(on_change)) {}

  // A new device is first looked up for its name and reported when the answer comes; a removal is
  // reported at once from the names kept here. Change events of sinks and sources, such as a new
  // volume, lead to nothing.
  static void OnEvent(pa_context* ctx, pa_subscription_event_type_t t, uint32_t index, void* p) {
    auto* self = static_cast<DeviceWatch*>(p);
    // Facility and type share one number: a source's removal is 0x01 | 0x20 = 0x21. "Sink" and
    // "new" are both 0, so the masked parts have to be compared, not tested as bits.
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER && type == PA_SUBSCRIPTION_EVENT_CHANGE) {
      Forget(pa_context_get_server_info(ctx, &DeviceWatch::OnServer, self));
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
      const bool sink = facility == PA_SUBSCRIPTION_EVENT_SINK;
      if (type == PA_SUBSCRIPTION_EVENT_NEW) {
        Forget(sink ? pa_context_get_sink_info_by_index(ctx, index, &DeviceWatch::OnSink<true>, self)
                    : pa_context_get_source_info_by_index(ctx, index, &DeviceWatch::OnSource<true>, self));
      } else if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
        self->Removed(sink ? Side::kSink : Side::kSource, index);
      }
    }
  }

  // What the server has now; the source list is the last answer.
  pa_operation* AskFirstLists(pa_context* ctx) {
    // Only the last operation goes back to Run: answers come in order, so when the source list is
    // complete, the two before it are as well.
    Forget(pa_context_get_server_info(ctx, &DeviceWatch::OnFirstServer, this));
    Forget(pa_context_get_sink_info_list(ctx, &DeviceWatch::OnSink<false>, this));
    return pa_context_get_source_info_list(ctx, &DeviceWatch::OnSource<false>, this);
  }

 private:
  using Side = DeviceChange::Side;

  // Gives up the reference only; the request goes on and its callback still runs.
  static void Forget(pa_operation* op) {
    if (op != nullptr) pa_operation_unref(op);
  }

  static void OnFirstServer(pa_context*, const pa_server_info* i, void* p) {
    auto* self = static_cast<DeviceWatch*>(p);
    if (i == nullptr) return;
    self->default_source_ = Text(i->default_source_name);
    self->default_sink_ = Text(i->default_sink_name);
    self->known_defaults_ = true;
  }

  static void OnServer(pa_context*, const pa_server_info* i, void* p) {
    auto* self = static_cast<DeviceWatch*>(p);
    // The first answer sets the defaults without reporting them. One that comes earlier has
    // nothing to be compared with and can be dropped, since the first lists were asked for later
    // and are at least as recent.
    if (i == nullptr || !self->known_defaults_) return;
    self->Default(Side::kSource, self->default_source_, Text(i->default_source_name));
    self->Default(Side::kSink, self->default_sink_, Text(i->default_sink_name));
  }

  // kNew tells the answer to a "new" event from an entry of the first list: both go into the map,
  // but only the former is reported.
  template <bool kNew>
  static void OnSink(pa_context*, const pa_sink_info* i, int eol, void* p) {
    auto* self = static_cast<DeviceWatch*>(p);
    if (eol == 0 && i != nullptr) self->Known(Side::kSink, i->index, Text(i->name), kNew);
  }

  template <bool kNew>
  static void OnSource(pa_context*, const pa_source_info* i, int eol, void* p) {
    auto* self = static_cast<DeviceWatch*>(p);
    // A valid monitor_of_sink marks a source that records a sink's output; such sources stay out
    // of the map and so out of the news.
    if (eol == 0 && i != nullptr && i->monitor_of_sink == PA_INVALID_INDEX) {
      self->Known(Side::kSource, i->index, Text(i->name), kNew);
    }
    if (!kNew) pa_threaded_mainloop_signal(self->loop_, 0);
  }

  void Known(Side side, uint32_t index, std::string name, bool is_new) {
    auto& known = side == Side::kSink ? sinks_ : sources_;
    // A device can be answered for twice, in the first list and for its own event. emplace refuses
    // the second answer, so it is not announced again.
    if (!known.emplace(index, name).second) return;
    if (is_new) on_change_({DeviceChange::Kind::kAdded, side, std::move(name)});
  }

  void Removed(Side side, uint32_t index) {
    auto& known = side == Side::kSink ? sinks_ : sources_;
    const auto it = known.find(index);
    if (it == known.end()) return;  // a monitor, or gone before it was known
    std::string name = std::move(it->second);
    known.erase(it);
    on_change_({DeviceChange::Kind::kRemoved, side, std::move(name)});
  }

  // Server changes are sent for other reasons too, so the names are compared and only a real
  // switch is reported. `current` is the member itself, updated before the callback runs.
  void Default(Side side, std::string& current, std::string now) {
    if (now == current) return;
    current = now;
    on_change_({DeviceChange::Kind::kDefault, side, std::move(now)});
  }

  pa_threaded_mainloop* loop_;
  // Runs on the loop's thread with the lock held, so it must not call the PulseServer methods that
  // lock the loop or wait on it.
  SoundServer::ChangeCallback on_change_;
  std::map<uint32_t, std::string> sinks_, sources_;
  std::string default_source_, default_sink_;
  bool known_defaults_ = false;
};

class PulseCapture;

// List and watch requests go from the caller's thread through Run to the loop's thread, whose
// callbacks fill in the result and signal. A PulseCapture refers to its server and locks the loop
// in its destructor, so captures have to be destroyed before the server.
class PulseServer final : public SoundServer {
 public:
  // On an early return the destructor takes down what exists so far, hence its null checks.
  static Result<std::unique_ptr<SoundServer>> Connect(std::stop_token stop) {
    auto c = std::unique_ptr<PulseServer>(new PulseServer());
    c->loop_ = pa_threaded_mainloop_new();
    if (c->loop_ == nullptr) return Error("cannot create the Pulse main loop");
    c->stop_ = stop;
    // If the stop was requested already, the callback runs right here on this thread, so the loop
    // has to exist by now.
    c->waker_.emplace(stop, Waker{c->loop_});
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Kelvoran");
    if (c->ctx_ == nullptr) return Error("cannot create the Pulse context");
    pa_context_set_state_callback(c->ctx_, &PulseServer::OnState, c.get());
    // A null server name means the default server; NOAUTOSPAWN makes a missing server an error
    // instead of starting one.
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return PulseError("cannot connect to the sound server", c->ctx_);
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) return Error("cannot start the Pulse main loop");
    pa_threaded_mainloop_lock(c->loop_);
    pa_context_state_t state;
    // Each state change signals through OnState. The wait gives up the lock while it sleeps, which
    // lets the loop's thread move the connection on; the state is read again after each wake-up,
    // since a signal does not say what happened.
    while ((state = pa_context_get_state(c->ctx_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state) &&
           !stop.stop_requested()) {
      pa_threaded_mainloop_wait(c->loop_);
    }
    pa_threaded_mainloop_unlock(c->loop_);
    // A connection that became ready just as the stop came is still returned; only an unfinished
    // one is cancelled.
    if (state != PA_CONTEXT_READY) {
      if (stop.stop_requested()) {
        return Error("cancelled while connecting to the sound server", std::make_error_code(std::errc::operation_canceled));
      }
      return PulseError("cannot connect to the sound server", c->ctx_);
    }
    return std::unique_ptr<SoundServer>(std::move(c));
  }

  ~PulseServer() override {
    waker_.reset();  // before the loop goes, and without its lock
    // Once the loop's thread has ended, no callback can run and the context can be taken down
    // without the lock. The stop waits for that thread, which needs the lock itself, so it must
    // not be held here.
    if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
    if (ctx_ != nullptr) {
      // Disconnecting changes the state and would call OnState once more.
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    // The context uses the loop's API, so the loop is freed after it.
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  // Asks in three steps, each waited for before the next; the first failure skips the rest. `x`
  // can live on the stack because Run does not return while a callback could still write to it.
  Result<SoundDevices> ListDevices() override {
    struct Ctx {
      PulseServer* c;
      std::string default_source, default_sink;
      SoundDevices d;
    } x{this, {}, {}, {}};
    const bool ok =
        Run([&] {
          return pa_context_get_server_info(
              ctx_,
              [](pa_context*, const pa_server_info* i, void* p) {
                auto* x = static_cast<Ctx*>(p);
                if (i != nullptr) {
                  x->default_source = Text(i->default_source_name);
                  x->default_sink = Text(i->default_sink_name);
                }
                pa_threaded_mainloop_signal(x->c->loop_, 0);
              },
              &x);
        }) &&
        Run([&] {
          return pa_context_get_sink_info_list(
              ctx_,
              [](pa_context*, const pa_sink_info* i, int eol, void* p) {
                auto* x = static_cast<Ctx*>(p);
                if (eol == 0 && i != nullptr) {
                  // The monitor's name goes with its sink, as the source list below leaves
                  // monitors out; recording that source gives what the sink plays.
                  x->d.sinks.push_back({Text(i->name), Text(i->description), false, FromPulse(i->sample_spec),
                                        Text(i->monitor_source_name)});
                }
                pa_threaded_mainloop_signal(x->c->loop_, 0);
              },
              &x);
        }) &&
        Run([&] {
          return pa_context_get_source_info_list(
              ctx_,
              [](pa_context*, const pa_source_info* i, int eol, void* p) {
                auto* x = static_cast<Ctx*>(p);
                if (eol == 0 && i != nullptr && i->monitor_of_sink == PA_INVALID_INDEX) {
                  x->d.sources.push_back({Text(i->name), Text(i->description), false, FromPulse(i->sample_spec), ""});
                }
                pa_threaded_mainloop_signal(x->c->loop_, 0);
              },
              &x);
        });
    if (!ok) return PulseError("cannot list the audio devices", ctx_);
    // If the server names no default, or its default source is a monitor, no source is marked.
    for (auto& d : x.d.sources) d.is_default = !x.default_source.empty() && d.name == x.default_source;
    for (auto& d : x.d.sinks) d.is_default = !x.default_sink.empty() && d.name == x.default_sink;
    return std::move(x.d);
  }

  Result<std::unique_ptr<SoundCapture>> Capture(const std::string& source, SampleSpec spec, BytesCallback on_bytes,
                                                DeadCallback on_dead) override;

  Status WatchDevices(ChangeCallback on_change) override {
    if (watch_) return Error("the devices of this connection are watched already");
    pa_threaded_mainloop_lock(loop_);
    watch_ = std::make_unique<DeviceWatch>(loop_, std::move(on_change));
    pa_context_set_subscribe_callback(ctx_, &DeviceWatch::OnEvent, watch_.get());
    pa_threaded_mainloop_unlock(loop_);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    struct Ack {
      PulseServer* c;
      bool ok = false;
    } ack{this};
    // A finished operation does not mean that the server agreed: ack.ok carries its answer, so
    // both are tested below.
    const bool subscribed = Run([&] {
      return pa_context_subscribe(
          ctx_, mask,
          [](pa_context*, int success, void* p) {
            auto* a = static_cast<Ack*>(p);
            a->ok = success != 0;
            pa_threaded_mainloop_signal(a->c->loop_, 0);
          },
          &ack);
    });
    // Changes from here on are reported: once the first lists are in, none is lost.
    if (!subscribed || !ack.ok || !Run([&] { return watch_->AskFirstLists(ctx_); })) {
      return PulseError("cannot watch the audio devices", ctx_);
    }
    return {};
  }

 private:
  friend class PulseCapture;
  PulseServer() = default;

  static void OnState(pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<PulseServer*>(self)->loop_, 0); }

  // Runs `start` (which returns an operation) under the loop lock and waits until it is done.
  template <typename Start>
  bool Run(Start start) {
    // `start` and the first state check share one hold of the lock, so the answer cannot arrive in
    // between and its signal get lost.
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = start();
    if (op == nullptr) {
      pa_threaded_mainloop_unlock(loop_);
      return false;
    }
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !stop_.stop_requested()) {
      pa_threaded_mainloop_wait(loop_);
    }
    // After a stop, cancelling keeps the callback from running later with a pointer into the
    // caller's stack, gone by then. The operation then counts as not done and Run returns false.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    const bool ok = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop_);
    return ok;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::stop_token stop_;
  std::optional<std::stop_callback<Waker>> waker_;
  std::unique_ptr<DeviceWatch> watch_;
};

// One record stream. Pulse's read callback hands the bytes on as they come.
class PulseCapture final : public SoundCapture {
 public:
  PulseCapture(PulseServer& server, SoundServer::BytesCallback on_bytes, SoundServer::DeadCallback on_dead)
      : server_(server), on_bytes_(std::move(on_bytes)), on_dead_(std::move(on_dead)) {}

  ~PulseCapture() override {
    if (stream_ == nullptr) return;
    pa_threaded_mainloop_lock(server_.loop_);
    Close();
    pa_threaded_mainloop_unlock(server_.loop_);
  }

  // Under the loop lock.
  Status Open(const std::string& source, const pa_sample_spec& spec) {
    pa_context* ctx = server_.ctx_;
    stream_ = pa_stream_new(ctx, "Kelvoran capture", &spec, nullptr);
    if (stream_ == nullptr) return PulseError("cannot create the capture stream", ctx);
    pa_stream_set_state_callback(stream_, &PulseCapture::OnStreamState, this);
    pa_stream_set_read_callback(stream_, &PulseCapture::OnRead, this);
    // 20 ms fragments: chunks flow at that rate instead of in bursts of seconds.
    pa_buffer_attr attr;
    // -1 leaves a value to the server; tlength, prebuf and minreq matter for playback only.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // For 48000 Hz stereo S16LE this is 48000 * 4 * 0.02 = 3840 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
    // ADJUST_LATENCY lets the server set the device's own latency to suit the fragment size.
    // DONT_MOVE ties the stream to this source: if the device goes, the stream ends and on_dead_
    // reports it, rather than recording going on from another device.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    bool ok = pa_stream_connect_record(stream_, source.c_str(), &attr, flags) == 0;
    pa_stream_state_t st = PA_STREAM_UNCONNECTED;
    while (ok && !server_.stop_.stop_requested() && (st = pa_stream_get_state(stream_)) != PA_STREAM_READY) {
      if (!PA_STREAM_IS_GOOD(st)) {
        ok = false;
        break;
      }
      pa_threaded_mainloop_wait(server_.loop_);
    }
    if (!ok) {
      // Taken before Close, whose calls on the context could replace the error.
      Error open_error = PulseError("cannot open the audio device", ctx);
      Close();
      return open_error;
    }
    return {};
  }

 private:
  // Under the loop lock: no callback runs after this.
  void Close() {
    // The callbacks go first: disconnecting ends the stream, and OnStreamState would report a
    // wanted close as a dead stream.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  static void OnRead(pa_stream* s, size_t, void* p) {
    auto* self = static_cast<PulseCapture*>(p);
    const void* data = nullptr;
    size_t n = 0;
    // One callback may find several fragments waiting. Peek shows the next without removing it;
    // only the drop moves on.
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &n) < 0) return;
      // With nothing to read, n is 0 and there is nothing to drop. A null pointer with n > 0 is a
      // hole in the recording: it is not passed on, but has to be dropped to reach what follows.
      if (n == 0) break;
      if (data != nullptr) self->on_bytes_(static_cast<const std::uint8_t*>(data), n);
      pa_stream_drop(s);
    }
  }

  static void OnStreamState(pa_stream* s, void* p) {
    auto* self = static_cast<PulseCapture*>(p);
    const auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      self->on_dead_(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
    }
    pa_threaded_mainloop_signal(self->server_.loop_, 0);
  }

  PulseServer& server_;
  SoundServer::BytesCallback on_bytes_;
  SoundServer::DeadCallback on_dead_;
  pa_stream* stream_ = nullptr;
};

Result<std::unique_ptr<SoundCapture>> PulseServer::Capture(const std::string& source, SampleSpec spec,
                                                           BytesCallback on_bytes, DeadCallback on_dead) {
  // pa_sample_spec has the rate before the channels, the reverse of SampleSpec.
  const pa_sample_spec pulse_spec{ToPulse(spec.format), spec.rate, static_cast<std::uint8_t>(spec.channels)};
  if (!pa_sample_spec_valid(&pulse_spec)) return Error("unsupported capture format");
  auto capture = std::make_unique<PulseCapture>(*this, std::move(on_bytes), std::move(on_dead));
  pa_threaded_mainloop_lock(loop_);
  const Status opened = capture->Open(source, pulse_spec);
  pa_threaded_mainloop_unlock(loop_);
  if (!opened.ok()) return opened.error();
  return std::unique_ptr<SoundCapture>(std::move(capture));
}

}  // namespace

Result<std::unique_ptr<SoundServer>> ConnectSoundServer(std::stop_token stop) { return PulseServer::Connect(std::move(stop)); }

}  // namespace kelvoran::platform
