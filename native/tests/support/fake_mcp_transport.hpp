// A tool server inside the test: it answers the MCP handshake, pages its lists,
// echoes tool calls, and can die or write garbage on request. For tests of the
// proxy's own logic; the real servers from npm are tested over real transports.
#pragma once

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "mcp/backend_transport.hpp"

namespace kelvoran::testing {

// What the server offers and where it misbehaves. An empty list also leaves its capability out of
// the initialize answer.
struct FakeServerScript {
  std::vector<std::string> tools = {"echo"};
  std::vector<std::string> prompts;
  std::vector<std::string> resources;  // URIs
  std::size_t page_size = 2;           // items per list page
  bool fail_start = false;
  bool answer_initialize = true;
  bool answer_calls = true;  // false: tools/call is never answered
};

// Send parses a request and passes it to Reply, which picks the answer by method name and hands it
// to Emit for delivery on another thread. Requests the script leaves unanswered still count as
// sent, so the caller sees silence rather than an error.
class FakeMcpTransport final : public mcp::BackendTransport {
 public:
  explicit FakeMcpTransport(FakeServerScript script) : script_(std::move(script)) {}
  ~FakeMcpTransport() override { Close(); }

  // Comes before the first request: Emit calls on_message_ without checking that it is set, and
  // both handlers are read without a lock.
  void SetHandlers(MessageHandler on_message, ClosedHandler on_closed) override {
    on_message_ = std::move(on_message);
    on_closed_ = std::move(on_closed);
  }
  Status Start() override {
    if (script_.fail_start) return Error("cannot start \"nosuchcmd\": No such file or directory");
    return {};
  }
  Status Send(const std::string& message) override {
    if (closed_) return Error("the server has stopped");
    const auto m = nlohmann::json::parse(message);
    if (!m.contains("id") || !m.contains("method")) return {};  // notifications and responses
    Reply(m["id"], m["method"], m.value("params", nlohmann::json::object()));
    return {};
  }
  // Unlike Die, this does not call on_closed_.
  void Close() override { closed_ = true; }
  // The server dies: its pending and later requests fail.
  void Die() {
    // Set before the handler runs, so that a Send made from inside it already fails.
    closed_ = true;
    if (on_closed_) on_closed_(Error("exit status 9"));
  }

 private:
  void Emit(nlohmann::json m) {
    if (closed_) return;
    // The handler runs on a thread of its own, so Send returns without waiting for it and a caller
    // may hold a lock that the handler takes. The thread has copies of the handler and the text
    // because it can outlive this object. Two answers may arrive in either order.
    std::thread([cb = on_message_, text = m.dump()] { cb(text); }).detach();
  }
  void Reply(const nlohmann::json& id, const std::string& method, const nlohmann::json& params) {
    using nlohmann::json;
    if (method == "initialize") {
      if (!script_.answer_initialize) return;
      json caps = json::object();
      if (!script_.tools.empty()) caps["tools"] = json::object();
      if (!script_.prompts.empty()) caps["prompts"] = json::object();
      if (!script_.resources.empty()) caps["resources"] = json::object();
      Emit({{"jsonrpc", "2.0"}, {"id", id},
            {"result", {{"protocolVersion", "2025-06-18"}, {"capabilities", caps}, {"serverInfo", {{"name", "fake"}}}}}});
      return;
    }
    auto page = [&](const std::vector<std::string>& names, const char* member, const char* key) {
      // The cursor is the index of the page's first item, in decimal. Five names with a page size
      // of 2 give pages from 0, 2 and 4, with nextCursor "2", "4" and then none.
      const std::size_t start = params.contains("cursor") ? std::stoul(params["cursor"].get<std::string>()) : 0;
      json items = json::array();
      for (std::size_t i = start; i < names.size() && i < start + script_.page_size; ++i) {
        items.push_back({{key, names[i]}, {"description", "item " + names[i]}});
      }
      json result = {{member, items}};
      // Strictly less: four names end with the page from 2, with no empty page after it.
      if (start + script_.page_size < names.size()) result["nextCursor"] = std::to_string(start + script_.page_size);
      Emit({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
    };
    if (method == "tools/list") return page(script_.tools, "tools", "name");
    if (method == "prompts/list") return page(script_.prompts, "prompts", "name");
    if (method == "resources/list") return page(script_.resources, "resources", "uri");
    // An error even when resources are offered, so the proxy meets a server that lacks this one
    // list.
    if (method == "resources/templates/list") {
      Emit({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
      return;
    }
    if (method == "tools/call") {
      if (!script_.answer_calls) return;
      const std::string name = params.value("name", "");
      // A call of echo with the message "hi" answers "echo:hi", and without a message "echo:". The
      // name is not checked against script_.tools.
      json text = name + ":" + params.value("arguments", json::object()).value("message", std::string());
      Emit({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}});
      return;
    }
    if (method == "prompts/get") {
      Emit({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"messages", json::array()}, {"description", params["name"]}}}});
      return;
    }
    if (method == "resources/read") {
      Emit({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"contents", {{{"uri", params["uri"]}, {"text", "body"}}}}}}});
      return;
    }
    Emit({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
  }

  FakeServerScript script_;
  MessageHandler on_message_;
  ClosedHandler on_closed_;
  // Atomic because Close or Die may run on one thread while another is in Send.
  std::atomic<bool> closed_{false};
};

}  // namespace kelvoran::testing
