#include "audio/recognition_result.hpp"

namespace kelvoran::audio {

nlohmann::ordered_json RecognitionResult::ToJson() const {
  return nlohmann::ordered_json{{"partial", {{"text", Partial.Text}}},
                                {"final", {{"text", Final.Text}}},
                                {"finalRefinement", {{"text", FinalRefinement.Text}}}};
}

}  // namespace kelvoran::audio
