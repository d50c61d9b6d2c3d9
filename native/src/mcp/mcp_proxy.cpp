#include "mcp/mcp_proxy.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "core/wait_group.hpp"
#include "logger/kelvoran_logger.hpp"

namespace kelvoran::mcp {
using json = nlohmann::json;
using logger::Log;

namespace {

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

constexpr auto kInitTimeout = std::chrono::seconds(60);
constexpr auto kListTimeout = std::chrono::seconds(30);
constexpr auto kCallTimeout = std::chrono::minutes(10);

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json ErrorObject(int code, std::string message) { return json{{"code", code}, {"message", std::move(message)}}; }

json Response(const json& id, json result) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

json ErrorResponse(const json& id, json error) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}}; }

std::string SafeName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
  }
  return out;
}

bool Offered(const ServerEntry& e, const std::string& kind, const std::string& name) {
  auto lists = [&](const CapabilityFilter& f) {
    const auto it = f.capabilities.find(kind);
    return it != f.capabilities.end() && std::find(it->second.begin(), it->second.end(), name) != it->second.end();
  };
  if (e.enable && !e.enable->all) {
    const auto it = e.enable->capabilities.find(kind);
    if (it != e.enable->capabilities.end() && !it->second.empty() && !lists(*e.enable)) return false;
  }
  if (e.disable && (e.disable->all || lists(*e.disable))) return false;
  return true;
}

}  // namespace

const std::vector<std::string>& SupportedProtocolVersions() {
  static const std::vector<std::string> v = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return v;
}

// One tool server, seen as an MCP client sees it.
class Backend : public std::enable_shared_from_this<Backend> {
 public:
  Backend(std::string name, ServerEntry entry, std::unique_ptr<BackendTransport> transport)
      : name_(std::move(name)), entry_(std::move(entry)), transport_(std::move(transport)) {}

  const std::string& Name() const { return name_; }
  const ServerEntry& Entry() const { return entry_; }
  const json& Capabilities() const { return capabilities_; }

  Status Start() {
    std::weak_ptr<Backend> weak = shared_from_this();
    transport_->SetHandlers(
        [weak](std::string m) {
          if (auto self = weak.lock()) self->OnMessage(std::move(m));
        },
        [weak](const Error& why) {
          if (auto self = weak.lock()) self->OnClosed(why);
        });
    if (auto s = transport_->Start(); !s.ok()) return s;
    auto init = Request("initialize",
                        json{{"protocolVersion", SupportedProtocolVersions().front()},
                             {"capabilities", json::object()},
                             {"clientInfo", {{"name", "kelvoran-mcp-proxy"}, {"version", "dev"}}}},
                        kInitTimeout);
    if (!init.ok()) return Error::Wrap("initialize: ", init.error());
    if (init->contains("error")) return Error("initialize: " + Dump((*init)["error"]));
    capabilities_ = (*init)["result"].value("capabilities", json::object());
    if (auto s = Notify("notifications/initialized"); !s.ok()) return s;
    return {};
  }

  // All pages of a list ("tools/list" → the "tools" member).
  Result<std::vector<json>> ListAll(const std::string& method, const std::string& member) {
    std::vector<json> items;
    json params = json::object();
    for (int page = 0; page < 1000; ++page) {
      auto r = Request(method, params, kListTimeout);
      if (!r.ok()) return r.error();
      if (r->contains("error")) return Error(method + ": " + Dump((*r)["error"]));
      const json& result = (*r)["result"];
      if (const auto it = result.find(member); it != result.end() && it->is_array()) {
        for (const auto& i : *it) items.push_back(i);
      }
      const auto next = result.find("nextCursor");
      if (next == result.end() || !next->is_string() || next->get<std::string>().empty()) break;
      params["cursor"] = *next;
    }
    return items;
  }

  // The backend's whole response ({"result": …} or {"error": …}), or a failure to get one.
  Result<json> Request(const std::string& method, json params, std::chrono::steady_clock::duration timeout) {
    if (!alive_) return Error("the MCP server \"" + name_ + "\" has stopped" + (why_.empty() ? "" : ": " + why_));
    auto promise = std::make_shared<std::promise<Result<json>>>();
    auto future = promise->get_future();
    std::int64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      pending_[id] = promise;
    }
    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    if (auto s = transport_->Send(Dump(message)); !s.ok()) {
      Forget(id);
      return s.error();
    }
    if (future.wait_for(timeout) != std::future_status::ready) {
      Forget(id);
      return Error("the MCP server \"" + name_ + "\" did not answer " + method + " in time");
    }
    return future.get();
  }

  Status Notify(const std::string& method) {
    return transport_->Send(Dump(json{{"jsonrpc", "2.0"}, {"method", method}}));
  }

  void Close() {
    transport_->Close();
    FailAll("the MCP server \"" + name_ + "\" was stopped");
  }

 private:
  void Forget(std::int64_t id) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  }

  void FailAll(const std::string& why) {
    std::map<std::int64_t, std::shared_ptr<std::promise<Result<json>>>> pending;
    {
      std::lock_guard lock(mu_);
      alive_ = false;
      if (why_.empty()) why_ = why;
      pending.swap(pending_);
    }
    for (auto& [id, p] : pending) p->set_value(Error(why));
  }

  void OnClosed(const Error& why) {
    Log().Warning("MCP server \"" + name_ + "\" stopped: " + why.Message());
    FailAll("the MCP server \"" + name_ + "\" has stopped: " + why.Message());
  }

  void OnMessage(std::string text) {
    json m;
    try {
      m = json::parse(text);
    } catch (const json::exception&) {
      Log().Warning("MCP server \"" + name_ + "\" wrote a line that is not JSON: " + text.substr(0, 200));
      return;
    }
    if (!m.is_object()) {
      Log().Warning("MCP server \"" + name_ + "\" wrote a message that is not an object");
      return;
    }
    const bool has_method = m.contains("method") && m["method"].is_string();
    if (!has_method) {
      // A response to one of our requests.
      const auto id = m.find("id");
      if (id == m.end() || !id->is_number_integer()) return;
      std::shared_ptr<std::promise<Result<json>>> p;
      {
        std::lock_guard lock(mu_);
        const auto it = pending_.find(id->get<std::int64_t>());
        if (it == pending_.end()) return;
        p = it->second;
        pending_.erase(it);
      }
      json body = json::object();
      if (m.contains("error")) {
        body["error"] = m["error"];
      } else {
        body["result"] = m.value("result", json::object());
      }
      p->set_value(std::move(body));
      return;
    }
    const std::string method = m["method"];
    if (m.contains("id")) {
      // A request of the server: only ping is answered; sampling, roots and the rest are not offered.
      const json reply = method == "ping" ? Response(m["id"], json::object())
                                          : ErrorResponse(m["id"], ErrorObject(kMethodNotFound, "Method not found: " + method));
      // Answered from another thread: this one reads the server's output, and a server
      // that is busy writing would never read our answer while we waited here.
      std::thread([self = shared_from_this(), text = Dump(reply)] { (void)self->transport_->Send(text); }).detach();
      return;
    }
    if (method == "notifications/message") {
      Log().Info("MCP server \"" + name_ + "\": " + Dump(m.value("params", json::object())));
    }
  }

  std::string name_;
  ServerEntry entry_;
  std::unique_ptr<BackendTransport> transport_;
  json capabilities_ = json::object();
  std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<std::promise<Result<json>>>> pending_;
  std::int64_t next_id_ = 1;
  std::atomic<bool> alive_{true};
  std::string why_;
};

McpProxy::McpProxy(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {
  transports_ = [](const ServerEntry& e) -> Result<std::unique_ptr<BackendTransport>> {
    if (e.container_refused) return Error("\"container\": true is not a container; give an image or a container object");
    if (e.type == "sse") {
      if (e.url.empty()) return Error("an sse server needs a \"url\"");
      return MakeSseTransport(e.url, e.name);
    }
    if (e.type != "stdio") return Error("unknown server type \"" + e.type + "\"");
    if (e.container) {
      auto process = ContainerProcess(e, *e.container);
      if (!process.ok()) return process.error();
      return MakeStdioTransport(std::move(*process));
    }
    if (e.command.empty()) return Error("a stdio server needs a \"command\"");
    return MakeStdioTransport(ProcessSpec{e.command, e.args, e.env, e.name});
  };
}

McpProxy::~McpProxy() {
  closers_.clear();  // no stop callback runs any more
  // Servers that take their time to end do so side by side.
  std::vector<std::thread> closing;
  {
    std::lock_guard lock(closing_mu_);
    closing.swap(closing_);
  }
  for (auto& b : backends_) closing.emplace_back([b] { b->Close(); });  // at once for one already closed
  for (auto& t : closing) t.join();
}

Result<std::shared_ptr<McpProxy>> McpProxy::Create(std::string name, std::string version) {
  if (name.empty()) return Error("the proxy needs a name");
  return std::shared_ptr<McpProxy>(new McpProxy(std::move(name), std::move(version)));
}

Status McpProxy::AddBackend(std::stop_token token, const std::string& name, const ServerEntry& entry) {
  if (token.stop_requested()) return Error("cancelled");
  auto transport = transports_(entry);
  if (!transport.ok()) return transport.error();
  auto backend = std::make_shared<Backend>(name, entry, std::move(*transport));
  // The server ends with the token; a stop closes the servers side by side, not one after another.
  auto closer = std::make_unique<std::stop_callback<std::function<void()>>>(token, std::function<void()>([this, backend] {
    std::lock_guard lock(closing_mu_);
    closing_.emplace_back([backend] { backend->Close(); });
  }));
  if (auto s = backend->Start(); !s.ok()) {
    closer.reset();
    backend->Close();
    return s;
  }

  struct Kind {
    const char* capability;
    const char* method;
    const char* member;
    const char* key;  // what names an item
    std::vector<Offer>* offers;
  };
  std::vector<std::pair<Kind, std::vector<json>>> lists;
  for (Kind k : {Kind{"tools", "tools/list", "tools", "name", &tools_}, Kind{"prompts", "prompts/list", "prompts", "name", &prompts_},
                 Kind{"resources", "resources/list", "resources", "uri", &resources_}}) {
    if (!backend->Capabilities().contains(k.capability)) continue;
    auto items = backend->ListAll(k.method, k.member);
    if (!items.ok()) {
      closer.reset();
      backend->Close();
      return items.error();
    }
    lists.emplace_back(k, std::move(*items));
  }
  std::vector<json> templates;
  if (backend->Capabilities().contains("resources")) {
    auto t = backend->ListAll("resources/templates/list", "resourceTemplates");
    if (t.ok()) templates = std::move(*t);  // older servers may not know templates
  }

  std::lock_guard lock(mu_);
  for (auto& [kind, items] : lists) {
    for (auto& item : items) {
      if (!item.is_object() || !item.contains(kind.key) || !item[kind.key].is_string()) continue;
      const std::string original = item[kind.key];
      const std::string filter_name = kind.offers == &resources_ ? item.value("name", original) : original;
      if (!Offered(entry, kind.capability, filter_name)) continue;
      std::string offered = original;
      if (kind.offers != &resources_ && Find(*kind.offers, offered) != nullptr) {
        offered = SafeName(name) + "_" + original;
      }
      if (Find(*kind.offers, offered) != nullptr) continue;  // still taken: the first server keeps it
      item[kind.key] = offered;
      kind.offers->push_back(Offer{offered, original, backend, std::move(item)});
    }
  }
  for (auto& t : templates) {
    if (!Offered(entry, "resources", t.value("name", std::string()))) continue;
    template_owner_.emplace(t.value("uriTemplate", std::string()), backend);
    resource_templates_.push_back(std::move(t));
  }
  backends_.push_back(backend);
  closers_.push_back(std::move(closer));
  return {};
}

const McpProxy::Offer* McpProxy::Find(const std::vector<Offer>& offers, const std::string& offered) const {
  for (const auto& o : offers) {
    if (o.offered == offered) return &o;
  }
  return nullptr;
}

json McpProxy::HandleRequest(const json& id, const std::string& method, const json& params) {
  if (method == "initialize") {
    std::string version = SupportedProtocolVersions().front();
    if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
      const std::string asked = params["protocolVersion"];
      const auto& v = SupportedProtocolVersions();
      if (std::find(v.begin(), v.end(), asked) != v.end()) version = asked;
    }
    json capabilities = json::object();
    {
      std::lock_guard lock(mu_);
      for (const auto& b : backends_) {
        for (const char* c : {"tools", "prompts", "resources"}) {
          if (b->Capabilities().contains(c)) capabilities[c] = json::object();
        }
      }
    }
    return Response(id, json{{"protocolVersion", version},
                             {"capabilities", capabilities},
                             {"serverInfo", {{"name", name_}, {"version", version_}}}});
  }
  if (method == "ping") return Response(id, json::object());

  auto list = [&](const std::vector<Offer>& offers, const char* member) {
    json items = json::array();
    std::lock_guard lock(mu_);
    for (const auto& o : offers) items.push_back(o.item);
    return Response(id, json{{member, std::move(items)}});
  };
  if (method == "tools/list") return list(tools_, "tools");
  if (method == "prompts/list") return list(prompts_, "prompts");
  if (method == "resources/list") return list(resources_, "resources");
  if (method == "resources/templates/list") {
    std::lock_guard lock(mu_);
    return Response(id, json{{"resourceTemplates", resource_templates_}});
  }

  // Calls forwarded to the backend that offers the item.
  auto forward = [&](const std::vector<Offer>& offers, const char* key, const char* what) -> json {
    if (!params.is_object() || !params.contains(key) || !params[key].is_string()) {
      return ErrorResponse(id, ErrorObject(kInvalidParams, std::string("Invalid params: \"") + key + "\" must be a string"));
    }
    std::shared_ptr<Backend> backend;
    std::string original;
    {
      std::lock_guard lock(mu_);
      if (const Offer* o = Find(offers, params[key])) {
        backend = o->backend;
        original = o->original;
      } else if (std::string_view(what) == "resource") {
        // A resource made from a template: the server whose template the URI begins like.
        const std::string uri = params[key];
        for (const auto& t : resource_templates_) {
          const std::string tmpl = t.value("uriTemplate", std::string());
          const std::string prefix = tmpl.substr(0, tmpl.find('{'));
          if (prefix.empty() || uri.rfind(prefix, 0) != 0) continue;
          const auto owner = template_owner_.find(tmpl);
          if (owner == template_owner_.end()) continue;
          backend = owner->second;
          original = uri;
          break;
        }
      }
    }
    if (!backend) return ErrorResponse(id, ErrorObject(kInvalidParams, std::string("Unknown ") + what + ": " + Dump(params[key])));
    json forwarded = params;
    forwarded[key] = original;
    auto r = backend->Request(method, forwarded, kCallTimeout);
    if (!r.ok()) return ErrorResponse(id, ErrorObject(kInternalError, r.error().Message()));
    if (r->contains("error")) return ErrorResponse(id, (*r)["error"]);
    return Response(id, (*r)["result"]);
  };
  if (method == "tools/call") return forward(tools_, "name", "tool");
  if (method == "prompts/get") return forward(prompts_, "name", "prompt");
  if (method == "resources/read") return forward(resources_, "uri", "resource");

  return ErrorResponse(id, ErrorObject(kMethodNotFound, "Method not found: " + method));
}

std::optional<std::string> McpProxy::HandleLine(std::string_view line) {
  json request;
  try {
    request = json::parse(line);
  } catch (const json::exception& e) {
    return Dump(ErrorResponse(nullptr, ErrorObject(kParseError, std::string("Parse error: ") + e.what())));
  }
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string()) {
    // A response from the client (to a request we never make) is dropped; anything else is invalid.
    if (request.is_object() && request.contains("id") && (request.contains("result") || request.contains("error"))) {
      return std::nullopt;
    }
    const json id = request.is_object() && request.contains("id") ? request["id"] : json();
    return Dump(ErrorResponse(id, ErrorObject(kInvalidRequest, "Invalid Request")));
  }
  const std::string method = request["method"];
  if (!request.contains("id")) return std::nullopt;  // a notification: nothing to answer
  const json& id = request["id"];
  if (!id.is_string() && !id.is_number_integer()) {
    return Dump(ErrorResponse(nullptr, ErrorObject(kInvalidRequest, "Invalid Request: bad id")));
  }
  try {
    return Dump(HandleRequest(id, method, request.value("params", json::object())));
  } catch (const std::exception& e) {
    return Dump(ErrorResponse(id, ErrorObject(kInternalError, std::string("Internal error: ") + e.what())));
  }
}

void McpProxy::Serve(std::stop_token token, Pipe& in, Pipe& out) {
  LineReader reader(in);
  WaitGroup handlers;
  auto self = shared_from_this();
  while (!token.stop_requested()) {
    auto line = reader.ReadLine();
    if (!line.ok()) break;  // end of input, or the pipe was closed
    if (line->empty()) continue;
    handlers.Add();
    std::thread([self, &handlers, &out, text = std::move(*line)] {
      if (auto answer = self->HandleLine(text)) (void)out.Write(*answer + "\n");
      handlers.Done();
    }).detach();
  }
  // Answers still in flight give up their writes; then wait for them.
  out.CloseWrite();
  handlers.Wait();
}

}  // namespace kelvoran::mcp
