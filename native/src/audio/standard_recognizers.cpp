/*
 * Picks a recognizer by type each time a session asks for one; the on-device factory is built
 * once, when the combined factory is made, and is captured for later requests.
 */
#include "audio/standard_recognizers.hpp"

#include "audio/yandex_recognizer.hpp"

namespace kelvoran::audio {

RecognizerFactory StandardRecognizerFactory() {
  return [on_device = DefaultRecognizerFactory()](const std::string& type, std::shared_ptr<CaptureStream> stream,
                                                  const nlohmann::json& options) -> Result<std::unique_ptr<Recognizer>> {
    if (type == kCloudRecognizerType) return YandexRecognizer::New(std::move(stream), options);
    return on_device(type, std::move(stream), options);
  };
}

}  // namespace kelvoran::audio
