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

// The route's own refusals share one type; the message is all that differs between them.
Response ModelError(int status, std::string_view message) {
  return ModelRefusal(status, message, "invalid_request_error");
}

// A boolean member that is present and true.
bool Flag(const nlohmann::json& object, const char* key) {
  // The checks run from left to right, and `contains` has to come before `[]`, since indexing a
  // const object by a missing key is undefined. Only a JSON true counts: "true" as a string, the
  // number 1, null or an absent member all read as false.
  return object.is_object() && object.contains(key) && object[key].is_boolean() && object[key].get<bool>();
}

// One server-sent event. The blank line ends it, and `dump` without indentation escapes line
// breaks inside strings, so the JSON stays on its single `data:` line.
std::string Event(const ordered_json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// The built-in model counts no tokens, but the member is filled in so that clients reading it find
// the usual shape.
ordered_json Usage() { return ordered_json{{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}}; }

// The longest `model` name taken; it is written into every event of the answer.
constexpr std::size_t kMaxModelName = 256;

// The built-in model's streamed answer, each event made only when it is sent:
// the role, the pieces of the text (or the tool call), the end, the usage and
// [DONE], `gap` apart.
class BuiltinStream : public std::enable_shared_from_this<BuiltinStream> {
 public:
  // `pieces_` is made from `turn_`, so `turn_` must stay declared before it: members are
  // initialised in the order of their declaration. A tool call has no pieces; it goes out whole in
  // the first event.
  BuiltinStream(ModelTurn turn, std::string id, std::string model, std::int64_t created, bool usage,
                std::chrono::milliseconds gap, std::shared_ptr<ResponseStream> out)
      : turn_(std::move(turn)),
        pieces_(turn_.tool_call ? std::vector<std::string>() : SplitIntoDeltas(turn_.text)),
        id_(std::move(id)),
        model_(std::move(model)),
        created_(created),
        usage_(usage),
        gap_(gap),
        out_(std::move(out)) {
    turn_.text.clear();  // the pieces hold it now
  }

  // With a gap of zero the loop writes the whole answer in one call. Otherwise it writes one event
  // and leaves the next to the timer. A failed write and the end of the events both close the
  // stream here.
  void Step() {
    do {
      auto event = Next();
      if (!event || !out_->Write(std::move(*event))) {
        out_->End();
        return;
      }
    } while (gap_.count() == 0);
    // The callback's `self` keeps this object alive between events, as the caller drops its own
    // pointer once the first Step returns. A timer that did not fire ends the stream with no
    // further event.
    out_->After(gap_, [self = shared_from_this()](bool fired) {
      if (!fired) return self->out_->End();
      self->Step();
    });
  }

 private:
  std::string Chunk(ordered_json delta, const ordered_json& finish_reason) const {
    return Event(ordered_json{{"id", id_},
                              {"object", "chat.completion.chunk"},
                              {"created", created_},
                              {"model", model_},
                              {"choices", ordered_json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}}})}});
  }

  // The next event, or none once [DONE] has gone.
  std::optional<std::string> Next() {
    // The counter alone decides what comes next. With 3 pieces and usage on: step 0 is the role, 1
    // to 3 the pieces, 4 the finish reason, 5 the usage, 6 [DONE], 7 nothing. Without usage [DONE]
    // is step 5.
    const std::size_t step = step_++;
    if (step == 0) {
      if (!turn_.tool_call) return Chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
      // `substr(9)` cuts the "chatcmpl-" prefix, so "chatcmpl-AB" gives the call id "call_AB", the
      // same rule as in the whole answer.
      return Chunk({{"role", "assistant"},
                    {"content", nullptr},
                    {"tool_calls", ordered_json::array({{{"index", 0},
                                                         {"id", "call_" + id_.substr(9)},
                                                         {"type", "function"},
                                                         {"function", {{"name", turn_.tool_name}, {"arguments", turn_.arguments}}}}})}},
                   nullptr);
    }
    // Step 0 has returned above, so the subtraction cannot wrap. Each piece is sent once and may
    // be moved out.
    if (step - 1 < pieces_.size()) {
      std::string piece = std::move(pieces_[step - 1]);
      return Chunk({{"content", std::move(piece)}}, nullptr);
    }
    const std::size_t after = step - 1 - pieces_.size();
    if (after == 0) return Chunk(ordered_json::object(), turn_.tool_call ? "tool_calls" : "stop");
    // The usage event has an empty `choices`, unlike the other chunks. When usage is off, this
    // same position falls through to [DONE].
    if (after == 1 && usage_) {
      return Event(ordered_json{{"id", id_},
                                {"object", "chat.completion.chunk"},
                                {"created", created_},
                                {"model", model_},
                                {"choices", ordered_json::array()},
                                {"usage", Usage()}});
    }
    if (after == (usage_ ? 2u : 1u)) return std::string("data: [DONE]\n\n");
    return std::nullopt;
  }

  ModelTurn turn_;
  std::vector<std::string> pieces_;
  std::string id_;
  std::string model_;
  std::int64_t created_;
  bool usage_;
  std::chrono::milliseconds gap_;
  std::shared_ptr<ResponseStream> out_;
  std::size_t step_ = 0;
};

// Everything that can be refused is checked before a stream is set up, so the client gets a plain
// 400 rather than a broken stream. The request must be an object already; HandleChatCompletions
// sees to that.
Response Builtin(Context& c, const nlohmann::json& request) {
  std::string model = "kelvoran-builtin";
  if (request.contains("model") && request["model"].is_string()) model = request["model"].get<std::string>();
  if (model.size() > kMaxModelName) return ModelError(400, "model is longer than 256 bytes");
  auto turn = BuiltinModelAnswer(request);
  if (!turn.ok()) return ModelError(400, turn.error().Message());
  const std::string id = "chatcmpl-" + RandomToken(12);
  const auto created = c.Now();

  if (!Flag(request, "stream")) {
    const std::string finish = turn->tool_call ? "tool_calls" : "stop";
    ordered_json message{{"role", "assistant"}};
    if (turn->tool_call) {
      message["content"] = nullptr;
      message["tool_calls"] = ordered_json::array(
          {{{"id", "call_" + id.substr(9)}, {"type", "function"}, {"function", {{"name", turn->tool_name}, {"arguments", turn->arguments}}}}});
    } else {
      message["content"] = std::move(turn->text);
    }
    return Json(200, ordered_json{{"id", id},
                                  {"object", "chat.completion"},
                                  {"created", created},
                                  {"model", model},
                                  {"choices", ordered_json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})},
                                  {"usage", Usage()}});
  }

  // `stream_options` may be of any JSON type here; Flag reads anything but an object as no.
  const bool usage = request.contains("stream_options") && Flag(request["stream_options"], "include_usage");
  Response r;
  r.content_type = "text/event-stream; charset=utf-8";
  r.headers.emplace_back("Cache-Control", "no-cache");
  // The lambda is mutable because it moves its captures into the stream, so it can be run for one
  // answer only.
  r.stream = [turn = std::move(*turn), id, model = std::move(model), created, usage,
              gap = c.options.model_delta_gap](std::shared_ptr<ResponseStream> out) mutable {
    std::make_shared<BuiltinStream>(std::move(turn), std::move(id), std::move(model), created, usage, gap, std::move(out))
        ->Step();
  };
  return r;
}

}  // namespace

// The text appears twice, inside `error` and at the top level. With message "A" and error_message
// "B" the body has "B" under `error` and "A" outside; an empty error_message puts "A" in both.
Response ModelRefusal(int status, std::string_view message, std::string_view type, std::string_view error_message) {
  const std::string_view shown = error_message.empty() ? message : error_message;
  return Json(status, ordered_json{{"error", {{"message", shown}, {"type", type}}}, {"message", message}});
}

Response HandleChatCompletions(Context& c, const Request& r, const SessionRow& session) {
  auto parsed = ParseBoundedJson(r.body);
  // A body such as `[]` parses but is refused too: the code below looks members up by key.
  if (!parsed.ok() || !parsed->is_object()) return ModelError(400, "the body is not a JSON object");
  nlohmann::json request = std::move(*parsed);
  c.log->WithFields({{"session_id", session.id},
                     {"stream", Flag(request, "stream")},
                     {"upstream", c.options.upstream.has_value()}})
      .Info("chat completion");
  // A configured upstream takes every request; the built-in model answers only when there is none.
  if (c.options.upstream) return ForwardToUpstream(c, std::move(request));
  return Builtin(c, request);
}

}  // namespace kelvoran::service
