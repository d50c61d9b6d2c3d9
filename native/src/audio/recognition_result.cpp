/*
 * Builds the JSON form of a recognition event; ordered_json keeps the keys in the order written
 * here, empty texts included.
 */
#include "audio/recognition_result.hpp"

namespace kelvoran::audio {

nlohmann::ordered_json RecognitionResult::ToJson() const {
  return nlohmann::ordered_json{{"partial", {{"text", partial.text}}},
                                {"final", {{"text", final.text}}},
                                {"finalRefinement", {{"text", final_refinement.text}}}};
}

}  // namespace kelvoran::audio
