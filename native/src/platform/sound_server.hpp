// SoundServer: one connection to the system's sound server, in the server's
// own terms: its sources (inputs) and sinks (outputs, whose mix is captured
// through their monitor sources), a capture of one source, and the news of
// devices that come, go or become the default. Which device the program uses,
// how long it waits, and what it makes of the bytes are the caller's business.
//
// Every call that waits for the server gives up once the stop token given to
// ConnectSoundServer is requested. Callbacks run on the server's own thread:
// they must only copy or hand on what they are given, and never call the
// connection back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kelvoran::platform {

enum class SampleFormat : std::uint8_t { kUnknown, kU8, kS16LE, kS24LE, kS32LE, kF32LE };

struct SampleSpec {
  SampleFormat format = SampleFormat::kUnknown;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;

  bool operator==(const SampleSpec&) const = default;
};

struct SoundDevice {
  std::string name;         // the server's identifier of the device
  std::string description;  // what people are shown
  bool is_default = false;  // the server's default source (or sink)
  SampleSpec spec;          // the device's own format
  std::string monitor;      // a sink's: the source that carries its mix

  bool operator==(const SoundDevice&) const = default;
};

struct SoundDevices {
  std::vector<SoundDevice> sources;  // inputs; the monitors of sinks are left out
  std::vector<SoundDevice> sinks;
};

// A device that came or went, or a new default. Monitor sources never appear:
// their sink does.
struct DeviceChange {
  enum class Kind { kAdded, kRemoved, kDefault };
  enum class Side { kSource, kSink };
  Kind kind = Kind::kAdded;
  Side side = Side::kSource;
  std::string name;  // the device's; for kDefault the new default's (empty: none)

  bool operator==(const DeviceChange&) const = default;
};

// An open capture. Its callbacks run until it is destroyed, never after.
class SoundCapture {
 public:
  virtual ~SoundCapture() = default;
};

class SoundServer {
 public:
  // Captured bytes, in the capture's format, as the server delivers them.
  using BytesCallback = std::function<void(const std::uint8_t* data, std::size_t size)>;
  // The capture stopped for good (its device went away, the server failed); the reason.
  using DeadCallback = std::function<void(const std::string& reason)>;
  using ChangeCallback = std::function<void(const DeviceChange& change)>;

  // Destroy every capture of a connection before the connection.
  virtual ~SoundServer() = default;

  virtual Result<SoundDevices> ListDevices() = 0;

  // Opens a capture of the source named `source` (a sink is captured through
  // its monitor) in `spec`, which the server converts to. Returns once the
  // capture runs, or once the stop is requested.
  virtual Result<std::unique_ptr<SoundCapture>> Capture(const std::string& source, SampleSpec spec,
                                                        BytesCallback on_bytes, DeadCallback on_dead) = 0;

  // Reports every later change of the devices to `on_change`, in the order the
  // server made them, for as long as the connection lives. Once per connection.
  virtual Status WatchDevices(ChangeCallback on_change) = 0;
};

// Connects to the user's sound server. A connection cancelled by `stop` fails
// with the code std::errc::operation_canceled.
Result<std::unique_ptr<SoundServer>> ConnectSoundServer(std::stop_token stop = {});

}  // namespace kelvoran::platform
