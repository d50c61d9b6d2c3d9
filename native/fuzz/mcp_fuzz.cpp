// libFuzzer target: the MCP line codec and the proxy's request handling.
// Whatever arrives, every line gets at most one answer, every answer is one
// JSON object on one line, and nothing crashes or hangs.
#include <cstdint>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "mcp/codec.hpp"
#include "mcp/mcp_proxy.hpp"

namespace {

std::shared_ptr<kelvoran::mcp::McpProxy> Proxy() {
  static auto proxy = *kelvoran::mcp::McpProxy::Create("kelvoran-mcp-proxy", "dev");
  return proxy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The codec: what is written as lines is read back as the same lines.
  kelvoran::mcp::Pipe pipe;
  kelvoran::mcp::Codec writer(nullptr, &pipe), reader(&pipe, nullptr);
  auto read_back = std::async(std::launch::async, [&] {
    std::vector<std::string> lines;
    for (auto l = reader.ReadRaw(); l.ok(); l = reader.ReadRaw()) lines.push_back(*l);
    return lines;
  });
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
  pipe.CloseWrite();
  if (read_back.get() != sent) __builtin_trap();

  // The proxy: one answer at most per line, always a JSON object with "jsonrpc" "2.0".
  for (const auto& line : sent) {
    if (auto answer = Proxy()->HandleLine(line)) {
      if (answer->find('\n') != std::string::npos) __builtin_trap();
      const auto j = nlohmann::json::parse(*answer);
      if (!j.is_object() || j.value("jsonrpc", "") != "2.0") __builtin_trap();
    }
  }
  return 0;
}
