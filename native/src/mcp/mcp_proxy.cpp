/*
 * Merges the tools, prompts and resources of several tool servers and answers JSON-RPC requests
 * for them. AddBackend starts a server, reads its lists and publishes what the filters let
 * through, under names unique within their kind. Serve passes request lines to Accept, which
 * either has an answer from Route or yields a Forward that a pool worker carries to the owning
 * server with Complete. Adding and routing share the offer lists under mu_, and no request to a
 * server is made while that lock is held.
 */
#include "mcp/mcp_proxy.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "mcp/backend.hpp"
#include "mcp/json_rpc.hpp"
#include "mcp/line_reader.hpp"

namespace kelvoran::mcp {
using json = nlohmann::json;
using jsonrpc::Dump;
using jsonrpc::ErrorObject;
using jsonrpc::ErrorResponse;
using jsonrpc::Response;

namespace {

// The time limit Complete gives a server for one forwarded request.
constexpr auto kCallTimeout = std::chrono::minutes(10);

// Keeps letters, digits, '_' and '-' and turns other bytes into '_', so "my server.v2" becomes
// "my_server_v2". AddBackend uses it for the prefix of a clashing name.
std::string SafeName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
  }
  return out;
}

// Decides whether an entry's filters let an item through. `enable` restricts a kind only if it has
// a non-empty list for it: with just tools ["a"] enabled, tool "b" is hidden but prompts still
// pass. `disable` is checked last and wins over `enable`.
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

// The order matters: the first version is the one Route answers with when the client asks for none
// or for one not listed here.
const std::vector<std::string>& SupportedProtocolVersions() {
  static const std::vector<std::string> v = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return v;
}

McpProxy::McpProxy(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {
  // The default factory. It refuses entries that lack what their type needs before a transport is
  // made for them.
  transports_ = [](const ServerEntry& e) -> Result<std::unique_ptr<BackendTransport>> {
    if (e.container_refused) return Error("\"container\": true is not a container; give an image or a container object");
    if (e.type == "sse") {
      if (e.url.empty()) return Error("an sse server needs a \"url\"");
      return MakeSseTransport(e.url, e.name);
    }
    if (e.type != "stdio") return Error("unknown server type \"" + e.type + "\"");
    // Comes before the check for a command, because a container may run its image with the
    // container's own args and no command.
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
  // Destroying a stop callback waits for one running on another thread, so closing_ gets no new
  // threads after this.
  closers_.clear();  // no stop callback runs any more
  // Servers that take their time to end do so side by side.
  std::vector<std::thread> closing;
  {
    std::lock_guard lock(closing_mu_);
    closing.swap(closing_);
  }
  for (auto& b : backends_) closing.emplace_back([b] { b->Close(); });  // at once for one already closed
  for (auto& t : closing) t.join();
  // Answers still queued for servers fail at once on their closed transports.
  replies_->Stop();
}

// The proxy must be owned by a shared_ptr, because Serve calls shared_from_this.
Result<std::shared_ptr<McpProxy>> McpProxy::Create(std::string name, std::string version) {
  if (name.empty()) return Error("the proxy needs a name");
  return std::shared_ptr<McpProxy>(new McpProxy(std::move(name), std::move(version)));
}

// Everything the server offers is collected in local lists first and published at the end under
// mu_, so a server that fails to start or to list its items leaves nothing behind in the offers.
// The closer is registered before Start, so that a stop also ends a server that is still starting
// or listing.
Status McpProxy::AddBackend(std::stop_token token, const std::string& name, const ServerEntry& entry) {
  if (token.stop_requested()) return Error("cancelled");
  auto transport = transports_(entry);
  if (!transport.ok()) return transport.error();
  auto backend = std::make_shared<Backend>(name, entry, std::move(*transport), replies_);
  // The server ends with the token; a stop closes the servers side by side, not one after another.
  auto closer = std::make_unique<std::stop_callback<std::function<void()>>>(token, std::function<void()>([this, backend] {
    std::lock_guard lock(closing_mu_);
    // Stop callbacks run one after another on the thread that requests the stop, so closing here
    // directly would hold up that thread and the other servers. The destructor joins these
    // threads.
    closing_.emplace_back([backend] { backend->Close(); });
  }));
  if (auto s = backend->Start(); !s.ok()) {
    // The callback goes first: once it is destroyed, no stop can begin another Close beside the
    // one below.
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
    // A server is asked only for the kinds it announced.
    if (!backend->Capabilities().contains(k.capability)) continue;
    auto items = backend->ListAll(k.method, k.member);
    // A list that was announced but cannot be read fails the whole server, unlike the templates
    // below.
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

  // Taken only now, since the listing above waits for the server and would otherwise block routing
  // for the others.
  std::lock_guard lock(mu_);
  for (auto& [kind, items] : lists) {
    for (auto& item : items) {
      // An item without a string under its key could not be addressed by a client, so it is left
      // out.
      if (!item.is_object() || !item.contains(kind.key) || !item[kind.key].is_string()) continue;
      const std::string original = item[kind.key];
      // Resources are filtered by their name, or by their URI when they have none, but are offered
      // and looked up by URI.
      const std::string filter_name = kind.offers == &resources_ ? item.value("name", original) : original;
      if (!Offered(entry, kind.capability, filter_name)) continue;
      std::string offered = original;
      // A tool or prompt whose name is taken gets its server's name in front: if "search" exists,
      // the one from server "my.web" is offered as "my_web_search". Resources are not renamed,
      // because their key is a URI; a duplicate is dropped by the next check.
      if (kind.offers != &resources_ && Find(*kind.offers, offered) != nullptr) {
        offered = SafeName(name) + "_" + original;
      }
      if (Find(*kind.offers, offered) != nullptr) continue;  // still taken: the first server keeps it
      // The client sees the offered name in the item, while the Offer keeps the original for the
      // server.
      item[kind.key] = offered;
      kind.offers->push_back(Offer{offered, original, backend, std::move(item)});
    }
  }
  for (auto& t : templates) {
    if (!Offered(entry, "resources", t.value("name", std::string()))) continue;
    // emplace leaves an existing entry alone, so for identical template text the server added
    // first remains the owner.
    template_owner_.emplace(t.value("uriTemplate", std::string()), backend);
    resource_templates_.push_back(std::move(t));
  }
  // Reached only on success: Route builds the announced capabilities from this list, and the
  // destructor closes the servers in it.
  backends_.push_back(backend);
  closers_.push_back(std::move(closer));
  return {};
}

// Call it with mu_ held and use the result before letting go: the pointer leads into the vector,
// and a later push_back may move its elements.
const McpProxy::Offer* McpProxy::Find(const std::vector<Offer>& offers, const std::string& offered) const {
  for (const auto& o : offers) {
    if (o.offered == offered) return &o;
  }
  return nullptr;
}

// Returns a finished answer for what the proxy knows itself, or a Forward for a call that a server
// must handle. It does not wait for a server, so Serve can run it on the reading thread.
std::variant<json, McpProxy::Forward> McpProxy::Route(const json& id, const std::string& method, const json& params) {
  if (method == "initialize") {
    std::string version = SupportedProtocolVersions().front();
    // A supported version is echoed and others get the newest: "2025-03-26" is answered with
    // itself, "2020-01-01" with "2025-11-25".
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
          // A kind is announced when at least one server has it. The object stays empty, so no
          // optional feature of the kind is promised.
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
    // The items are copied under the lock and sent as one full list without a cursor, so the
    // client has no further pages to ask for.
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
  auto forward = [&](const std::vector<Offer>& offers, const char* key,
                     const char* what) -> std::variant<json, Forward> {
    if (!params.is_object() || !params.contains(key) || !params[key].is_string()) {
      return ErrorResponse(
          id, ErrorObject(jsonrpc::kInvalidParams, std::string("Invalid params: \"") + key + "\" must be a string"));
    }
    std::shared_ptr<Backend> backend;
    std::string original;
    {
      std::lock_guard lock(mu_);
      // The backend and the original name are copied out, because the Offer may be used only while
      // mu_ is held.
      if (const Offer* o = Find(offers, params[key])) {
        backend = o->backend;
        original = o->original;
      } else if (std::string_view(what) == "resource") {
        // A resource made from a template: the server whose template the URI begins like.
        const std::string uri = params[key];
        for (const auto& t : resource_templates_) {
          const std::string tmpl = t.value("uriTemplate", std::string());
          const std::string prefix = tmpl.substr(0, tmpl.find('{'));
          // An empty prefix would match any URI and draw every unknown resource to that server.
          // Among the templates that match, the first one added wins.
          if (prefix.empty() || uri.rfind(prefix, 0) != 0) continue;
          const auto owner = template_owner_.find(tmpl);
          if (owner == template_owner_.end()) continue;
          backend = owner->second;
          original = uri;
          break;
        }
      }
    }
    if (!backend) {
      return ErrorResponse(
          id, ErrorObject(jsonrpc::kInvalidParams, std::string("Unknown ") + what + ": " + Dump(params[key])));
    }
    // The params are passed on as the client sent them, except that the offered name is changed
    // back to the one the server knows.
    json forwarded = params;
    forwarded[key] = original;
    return Forward{id, method, std::move(forwarded), std::move(backend)};
  };
  if (method == "tools/call") return forward(tools_, "name", "tool");
  if (method == "prompts/get") return forward(prompts_, "name", "prompt");
  if (method == "resources/read") return forward(resources_, "uri", "resource");

  return ErrorResponse(id, ErrorObject(jsonrpc::kMethodNotFound, "Method not found: " + method));
}

// Turns one line into an answer, a call to forward, or neither when the client expects no reply.
// Bad input becomes an error answer, so a faulty line does not end the serving.
McpProxy::Accepted McpProxy::Accept(std::string_view line) {
  auto parsed = jsonrpc::Parse(line);
  if (!parsed.ok()) {
    return {Dump(ErrorResponse(nullptr, ErrorObject(jsonrpc::kParseError, "Parse error: " + parsed.error().Message()))),
            {}};
  }
  json& request = *parsed;
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string()) {
    // A response from the client (to a request we never make) is dropped; anything else is invalid.
    if (request.is_object() && request.contains("id") && (request.contains("result") || request.contains("error"))) {
      return {};
    }
    // The id is returned if there is one, so the client can match the error to its request;
    // otherwise it is null.
    const json id = request.is_object() && request.contains("id") ? request["id"] : json();
    return {Dump(ErrorResponse(id, ErrorObject(jsonrpc::kInvalidRequest, "Invalid Request"))), {}};
  }
  const std::string method = request["method"];
  if (!request.contains("id")) return {};  // a notification: nothing to answer
  const json& id = request["id"];
  // Only strings and whole numbers are accepted; null, 1.5 or an object is refused, and the answer
  // carries a null id.
  if (!id.is_string() && !id.is_number_integer()) {
    return {Dump(ErrorResponse(nullptr, ErrorObject(jsonrpc::kInvalidRequest, "Invalid Request: bad id"))), {}};
  }
  // JSON access throws when a value has an unexpected type; the client still gets an answer under
  // its id.
  try {
    static const json kNoParams = json::object();
    const auto params = request.find("params");
    auto routed = Route(id, method, params != request.end() ? *params : kNoParams);
    if (auto* forward = std::get_if<Forward>(&routed)) return {std::nullopt, std::move(*forward)};
    return {Dump(std::get<json>(routed)), {}};
  } catch (const std::exception& e) {
    return {Dump(ErrorResponse(id, ErrorObject(jsonrpc::kInternalError, std::string("Internal error: ") + e.what()))),
            {}};
  }
}

// Blocks until the server answers or the time limit ends the wait. The server's result or error
// goes back under the client's own id, and a failure to get an answer becomes an internal error.
std::string McpProxy::Complete(const Forward& call) {
  try {
    auto r = call.backend->Request(call.method, call.params, kCallTimeout);
    if (!r.ok()) return Dump(ErrorResponse(call.id, ErrorObject(jsonrpc::kInternalError, r.error().Message())));
    if (r->contains("error")) return Dump(ErrorResponse(call.id, (*r)["error"]));
    return Dump(Response(call.id, (*r)["result"]));
  } catch (const std::exception& e) {
    return Dump(
        ErrorResponse(call.id, ErrorObject(jsonrpc::kInternalError, std::string("Internal error: ") + e.what())));
  }
}

// Handles one line on the calling thread, waiting for the server if the call is forwarded; gives
// nothing when no reply is due.
std::optional<std::string> McpProxy::HandleLine(std::string_view line) {
  auto accepted = Accept(line);
  if (accepted.forward) return Complete(*accepted.forward);
  return std::move(accepted.answer);
}

void McpProxy::Serve(std::stop_token token, Pipe& in, Pipe& out) {
  LineReader reader(in);
  // Keeps the proxy alive while the workers below use `this`. The inner block ends the pool before
  // this reference and `out`, which they also use, go away.
  auto self = shared_from_this();
  // A stop ends serving at once: the reading gives up, and so do answers being written.
  std::stop_callback on_stop(token, [&in, &out] {
    in.CloseRead();
    out.CloseWrite();
  });
  {
    // Forwarded calls wait for their servers, each on a worker: a slow server never
    // holds up the reading of further requests, nor the answers to them.
    TaskPool calls(/*warm=*/1);
    while (!token.stop_requested()) {
      auto line = reader.ReadLine();
      if (!line.ok()) break;  // end of input, or the pipe was closed
      if (line->empty()) continue;
      auto accepted = Accept(*line);
      // The answer and its line feed go out in one Write, because workers write to the same pipe.
      if (accepted.answer) (void)out.Write(*accepted.answer + "\n");
      if (accepted.forward) {
        // Answers may leave in a different order than the requests came; the client matches them
        // by id.
        calls.Post([this, &out, call = std::move(*accepted.forward)] { (void)out.Write(Complete(call) + "\n"); });
      }
    }
    // Answers still in flight give up their writes; then wait for them.
    out.CloseWrite();
  }
}

}  // namespace kelvoran::mcp
