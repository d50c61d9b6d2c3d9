// libFuzzer target: one message of the local WebSocket service, parsed and
// dispatched. Every message that is not blank gets exactly one response, and
// that response is one line of JSON with the envelope's keys.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "local/action_dispatcher.hpp"
#include "utf8.hpp"

namespace {

using namespace kelvoran;

// A provider without devices: the fuzzer must not reach real hardware.
class NoDevices final : public audio::AudioProvider {
 public:
  Result<std::vector<audio::DeviceDispInfo>> GetAllInputDevices() override { return std::vector<audio::DeviceDispInfo>{}; }
  Result<std::vector<audio::DeviceDispInfo>> GetAllLoopbackDevices() override { return Error("no loopback"); }
  std::shared_ptr<audio::CaptureStream> GetAudioObservable(std::stop_token, const std::string&, audio::CaptureFormat,
                                                          audio::CaptureOptions) override {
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
                                   std::make_shared<audio::RecognitionSessionManager>(provider, audio::DefaultRecognizerFactory()), nullptr);
  }();
  return d;
}

// A strict JSON reader (RFC 8259, strings of valid UTF-8) that only says whether
// the text is one JSON value: it builds nothing and allocates nothing, so the
// check costs little next to the request it checks.
class JsonChecker {
 public:
  static bool Valid(std::string_view text) {
    JsonChecker c(text);
    c.Space();
    if (!c.Value(0)) return false;
    c.Space();
    return c.i_ == c.s_.size();
  }

 private:
  explicit JsonChecker(std::string_view s) : s_(s) {}

  bool Value(int depth) {
    if (depth > 512 || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return Members(depth);
      case '[': return Elements(depth);
      case '"': return String();
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }
  bool Members(int depth) {
    ++i_;
    Space();
    if (Eat('}')) return true;
    for (;;) {
      if (i_ >= s_.size() || s_[i_] != '"' || !String()) return false;
      Space();
      if (!Eat(':')) return false;
      Space();
      if (!Value(depth + 1)) return false;
      Space();
      if (Eat('}')) return true;
      if (!Eat(',')) return false;
      Space();
    }
  }
  bool Elements(int depth) {
    ++i_;
    Space();
    if (Eat(']')) return true;
    for (;;) {
      if (!Value(depth + 1)) return false;
      Space();
      if (Eat(']')) return true;
      if (!Eat(',')) return false;
      Space();
    }
  }
  bool String() {
    ++i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!Utf8()) return false;
        continue;
      }
      ++i_;
      if (c != '\\') continue;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      if (e == 'u') {
        std::uint32_t cp = 0;
        if (!Hex4(cp)) return false;
        if (cp >= 0xdc00 && cp <= 0xdfff) return false;  // a low surrogate alone
        if (cp >= 0xd800 && cp <= 0xdbff) {               // a high one takes a low one
          std::uint32_t low = 0;
          if (!Eat('\\') || !Eat('u') || !Hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool Utf8() {
    std::uint32_t cp = 0;
    const std::size_t n = fuzz::Utf8SequenceAt(s_, i_, cp);
    i_ += n;
    return n > 0;
  }
  bool Hex4(std::uint32_t& v) {
    if (s_.size() - i_ < 4) return false;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<std::uint32_t>(h - '0');
      } else if ((h | 0x20) >= 'a' && (h | 0x20) <= 'f') {
        v |= static_cast<std::uint32_t>((h | 0x20) - 'a' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  bool Number() {
    Eat('-');
    if (!Eat('0') && !Digits()) return false;
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }
  bool Digits() {
    const std::size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }
  bool Word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool Eat(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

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
  // Valid JSON, an object whose envelope keys come first.
  if (!JsonChecker::Valid(first) || !first.starts_with("{\"action\":\"") ||
      first.find("\",\"actionKey\":\"") == std::string::npos || first.find("\",\"code\":") == std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
