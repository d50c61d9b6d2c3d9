// The built-in deterministic model: what the model route answers when no
// upstream model is configured. Demos and the end-to-end tests rely on it.
//
// It quotes the last user message (escaped, so that any text shows as
// written) and adds a small table and a formula; when
// the request offers tools and the last user message names one, it calls that
// tool; when the last message is a tool's result, it quotes the result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kelvoran::service {

struct ModelTurn {
  bool tool_call = false;
  std::string text;       // the reply, when not a tool call
  std::string tool_name;  // the tool called
  std::string arguments;  // its arguments, JSON text
};

// Fails with a message for the client when the request is malformed.
Result<ModelTurn> BuiltinModelAnswer(const nlohmann::json& request);

// The reply cut into small pieces of a few words each, as a model streams
// them; joined they give the text back exactly.
std::vector<std::string> SplitIntoDeltas(std::string_view text);

}  // namespace kelvoran::service
