// libFuzzer target: the MCP line codec and the proxy's request handling.
// Whatever arrives, every line gets at most one answer, every answer is one
// JSON object on one line, and nothing crashes or hangs.
//
// All of it runs on the fuzzer's own thread: the codec writes into a stream in
// memory and reads it back, in reads of changing sizes, so that lines come
// whole, split across reads and several in one read.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mcp/codec.hpp"
#include "mcp/mcp_proxy.hpp"

namespace {

using namespace kelvoran;

class MemoryStream final : public mcp::ByteReader, public mcp::ByteWriter {
 public:
  Status Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  Result<std::size_t> Read(char* out, std::size_t max) override {
    static constexpr std::size_t kSizes[] = {1, 7, 64, 4096};
    const std::size_t n = std::min({max, kSizes[reads_++ % std::size(kSizes)], data_.size() - read_});
    std::memcpy(out, data_.data() + read_, n);
    read_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t read_ = 0;
  std::size_t reads_ = 0;
};

// Reads an answer without building it: it must be one JSON value, an object
// whose member "jsonrpc" is the string "2.0".
class AnswerCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool Holds(const std::string& answer) {
    return nlohmann::json::sax_parse(answer, this) && object_ && jsonrpc_ == 1 && two_dot_zero_;
  }

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t& s) override {
    if (at_jsonrpc_) two_dot_zero_ = s == "2.0";
    return Value();
  }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) object_ = true;
    at_jsonrpc_ = false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    at_jsonrpc_ = depth_ == 1 && k == "jsonrpc";
    if (at_jsonrpc_) ++jsonrpc_;
    return true;
  }
  bool end_object() override { return --depth_ >= 0; }
  bool start_array(std::size_t) override {
    at_jsonrpc_ = false;
    ++depth_;
    return true;
  }
  bool end_array() override { return --depth_ >= 0; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool Value() {
    at_jsonrpc_ = false;
    return true;
  }

  int depth_ = 0;
  bool object_ = false;
  int jsonrpc_ = 0;  // how often the top level names "jsonrpc"
  bool at_jsonrpc_ = false;
  bool two_dot_zero_ = false;
};

mcp::McpProxy& Proxy() {
  static auto proxy = *mcp::McpProxy::Create(mcp::kProxyName, "dev");
  return *proxy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The codec: what is written as lines is read back as the same lines.
  MemoryStream stream;
  // (Without the trace of every frame on standard error, which would only fill the fuzzer's log.)
  mcp::Codec writer(nullptr, &stream, /*trace=*/nullptr), reader(&stream, nullptr);
  std::size_t start = 0;
  std::vector<std::string> sent;
  while (start <= input.size()) {
    const auto nl = input.find('\n', start);
    std::string line = input.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.find('\r') == std::string::npos) {
      if (writer.WriteRaw(line).ok()) sent.push_back(line);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::vector<std::string> read_back;
  for (auto l = reader.ReadRaw(); l.ok(); l = reader.ReadRaw()) read_back.push_back(*l);
  if (read_back != sent) __builtin_trap();

  // The proxy: one answer at most per line, always a JSON object with "jsonrpc" "2.0".
  for (const auto& line : sent) {
    if (auto answer = Proxy().HandleLine(line)) {
      if (answer->find('\n') != std::string::npos) __builtin_trap();
      if (!AnswerCheck().Holds(*answer)) __builtin_trap();
    }
  }
  return 0;
}
