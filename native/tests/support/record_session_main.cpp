// Records a session from a device to a WAV file until the process is killed.
// Usage: record_session_helper <device id> <file>
#include <unistd.h>

#include <cstdio>

#include "audio/recognition_session_manager.hpp"
#include "audio/sound_server_audio_provider.hpp"
#include "support/scripted_recognizer.hpp"

int main(int argc, char** argv) {
  using namespace kelvoran;
  if (argc != 3) return 2;
  audio::RecognitionSessionManager m(std::make_shared<audio::SoundServerAudioProvider>(), testing::ScriptedRecognizers());
  auto s = m.StartSession("local", argv[1], nullptr, nlohmann::json{{"file", argv[2]}});
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    return 1;
  }
  std::printf("recording\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
