// libFuzzer target: one message of the local WebSocket service, parsed and
// dispatched. Every message that is not blank gets exactly one response, and
// that response is one line of JSON with the envelope's keys.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "local/action_dispatcher.hpp"

namespace {

using namespace kelvoran;

// A provider without devices: the fuzzer must not reach real hardware.
class NoDevices final : public audio::AudioProvider {
 public:
  Result<std::vector<audio::DeviceDispInfo>> GetAllInputDevices() override { return std::vector<audio::DeviceDispInfo>{}; }
  Result<std::vector<audio::DeviceDispInfo>> GetAllLoopbackDevices() override { return Error("no loopback"); }
  std::shared_ptr<audio::CaptureStream> GetAudioObservable(std::stop_token, const std::string&, audio::CaptureFormat) override {
    auto q = std::make_shared<audio::AudioQueue>(1);
    q->Close();
    return std::make_shared<audio::CaptureStream>(q);
  }
  Result<audio::DeviceDispInfo> GetDefaultInputDevice() override { return Error(audio::kDefaultDeviceNotFound); }
  Result<audio::DeviceDispInfo> GetDefaultLoopbackDevice() override { return Error(audio::kDefaultDeviceNotFound); }
  Result<audio::DeviceDispInfo> GetDeviceByID(std::uint32_t, const std::string&) override { return Error(audio::kDeviceNotFound); }
  Result<std::vector<audio::CaptureFormat>> GetDeviceDataFormats(std::uint32_t, const std::string&) override {
    return Error(audio::kDeviceNotFound);
  }
};

class Recorder final : public local::WsConnection {
 public:
  Status WriteText(const std::string& text) override {
    sent.push_back(text);
    return {};
  }
  std::vector<std::string> sent;
};

local::ActionDispatcher& Dispatcher() {
  static local::ActionDispatcher d = [] {
    auto provider = std::make_shared<NoDevices>();
    // No MCP manager: a fuzzed message must never start tool-server processes.
    return local::ActionDispatcher(info::AppInfo(info::VersionInfo{"develop", "", ""}), provider,
                                   std::make_shared<audio::RecognitionSessionManager>(provider), nullptr);
  }();
  return d;
}

bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto conn = std::make_shared<Recorder>();
  Dispatcher().HandleMessage(conn, text);
  Dispatcher().ConnectionClosed(conn.get());
  if (Blank(text)) {
    if (!conn->sent.empty()) __builtin_trap();
    return 0;
  }
  if (conn->sent.empty()) __builtin_trap();
  // A started recognition session may add callbacks; the first message is the response.
  const std::string& first = conn->sent.front();
  if (first.empty() || first.back() != '\n' || first.find('\n') != first.size() - 1) __builtin_trap();
  // Valid JSON (checked without building a document), an object whose envelope keys come first.
  if (!nlohmann::json::accept(first) || !first.starts_with("{\"action\":\"") ||
      first.find("\",\"actionKey\":\"") == std::string::npos || first.find("\",\"code\":") == std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
