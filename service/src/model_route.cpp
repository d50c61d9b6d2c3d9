// The session's chat completions route: OpenAI-compatible, streamed as
// server-sent events or answered whole; the built-in model or an upstream one.
#include <nlohmann/json.hpp>

#include "core/bounded_json.hpp"

#include "builtin_model.hpp"
#include "http_util.hpp"
#include "routes.hpp"
#include "upstream.hpp"

namespace kelvoran::service {

namespace {

using ordered_json = nlohmann::ordered_json;

Response ModelError(int status, std::string_view message) {
  return ModelRefusal(status, message, "invalid_request_error");
}

// A boolean member that is present and true.
bool Flag(const nlohmann::json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_boolean() && object[key].get<bool>();
}

std::string Event(const ordered_json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// Feeds the events to the client one by one, `gap` apart.
class Pacer : public std::enable_shared_from_this<Pacer> {
 public:
  Pacer(std::vector<std::string> events, std::chrono::milliseconds gap, std::shared_ptr<ResponseStream> out)
      : events_(std::move(events)), gap_(gap), out_(std::move(out)) {}

  void Step() {
    do {
      if (next_ == events_.size() || !out_->Write(std::move(events_[next_++]))) {
        out_->End();
        return;
      }
    } while (gap_.count() == 0);
    out_->After(gap_, [self = shared_from_this()](bool fired) {
      if (!fired) return self->out_->End();
      self->Step();
    });
  }

 private:
  std::vector<std::string> events_;
  std::size_t next_ = 0;
  std::chrono::milliseconds gap_;
  std::shared_ptr<ResponseStream> out_;
};

Response Builtin(Context& c, const nlohmann::json& request) {
  auto turn = BuiltinModelAnswer(request);
  if (!turn.ok()) return ModelError(400, turn.error().Message());
  const std::string id = "chatcmpl-" + RandomToken(12);
  const std::string model = request.contains("model") && request["model"].is_string()
                                ? request["model"].get<std::string>() : std::string("kelvoran-builtin");
  const auto created = c.Now();
  const std::string finish = turn->tool_call ? "tool_calls" : "stop";
  const std::string call_id = "call_" + RandomToken(12);
  const ordered_json usage{{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}};

  if (!Flag(request, "stream")) {
    ordered_json message{{"role", "assistant"}};
    if (turn->tool_call) {
      message["content"] = nullptr;
      message["tool_calls"] = ordered_json::array(
          {{{"id", call_id}, {"type", "function"}, {"function", {{"name", turn->tool_name}, {"arguments", turn->arguments}}}}});
    } else {
      message["content"] = turn->text;
    }
    return Json(200, ordered_json{{"id", id},
                                  {"object", "chat.completion"},
                                  {"created", created},
                                  {"model", model},
                                  {"choices", ordered_json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
                                  {"usage", usage}});
  }

  auto chunk = [&](ordered_json delta, const ordered_json& finish_reason) {
    return Event(ordered_json{{"id", id},
                              {"object", "chat.completion.chunk"},
                              {"created", created},
                              {"model", model},
                              {"choices", ordered_json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}}})}});
  };
  std::vector<std::string> events;
  if (turn->tool_call) {
    events.push_back(chunk({{"role", "assistant"},
                            {"content", nullptr},
                            {"tool_calls", ordered_json::array({{{"index", 0},
                                                                 {"id", call_id},
                                                                 {"type", "function"},
                                                                 {"function", {{"name", turn->tool_name}, {"arguments", turn->arguments}}}}})}},
                           nullptr));
  } else {
    events.push_back(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
    for (auto& piece : SplitIntoDeltas(turn->text)) events.push_back(chunk({{"content", std::move(piece)}}, nullptr));
  }
  events.push_back(chunk(ordered_json::object(), finish));
  if (request.contains("stream_options") && Flag(request["stream_options"], "include_usage")) {
    events.push_back(Event(ordered_json{{"id", id},
                                        {"object", "chat.completion.chunk"},
                                        {"created", created},
                                        {"model", model},
                                        {"choices", ordered_json::array()},
                                        {"usage", usage}}));
  }
  events.push_back("data: [DONE]\n\n");

  Response r;
  r.content_type = "text/event-stream; charset=utf-8";
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.stream = [events = std::move(events), gap = c.options.model_delta_gap](std::shared_ptr<ResponseStream> out) mutable {
    std::make_shared<Pacer>(std::move(events), gap, std::move(out))->Step();
  };
  return r;
}

}  // namespace

Response ModelRefusal(int status, std::string_view message, std::string_view type, std::string_view error_message) {
  const std::string_view shown = error_message.empty() ? message : error_message;
  return Json(status, ordered_json{{"error", {{"message", shown}, {"type", type}}}, {"message", message}});
}

Response HandleChatCompletions(Context& c, const Request& r, const SessionRow& session) {
  auto parsed = ParseBoundedJson(r.body);
  if (!parsed.ok() || !parsed->is_object()) return ModelError(400, "the body is not a JSON object");
  nlohmann::json request = std::move(*parsed);
  c.log->WithFields({{"session_id", session.id},
                     {"stream", Flag(request, "stream")},
                     {"upstream", c.options.upstream.has_value()}})
      .Info("chat completion");
  if (c.options.upstream) return ForwardToUpstream(c, std::move(request));
  return Builtin(c, request);
}

}  // namespace kelvoran::service
