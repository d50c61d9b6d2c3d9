// The recognizers of the program: the cloud one for the type "yandex", the
// on-device one for any other type. The program hands this factory to its
// recognition sessions; a module that cannot reach the cloud one makes do
// with DefaultRecognizerFactory (audio/recognition_session_manager.hpp).
#pragma once

#include "audio/recognition_session_manager.hpp"

namespace kelvoran::audio {

RecognizerFactory StandardRecognizerFactory();

}  // namespace kelvoran::audio
