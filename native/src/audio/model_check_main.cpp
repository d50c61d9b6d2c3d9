// kelvoran-model-check: loads an on-device recognition model the way the
// program would, in a process of its own, and runs a moment of audio through it.
//
//   kelvoran-model-check LIBRARY ENCODER DECODER JOINER TOKENS THREADS RULE2_SECONDS [MODEL_TYPE]
//
// MODEL_TYPE is the toolkit's model type ("zipformer2", "lstm", …); without it
// (or empty) the model's own metadata decides.
//
// A model file that parses but does not fit can end the process that loads it
// (the toolkit exits or crashes inside the creation), so the program asks this
// helper first and loads the model itself only after a clean exit here.
// Exit status: 0 usable; 1 the toolkit refused the model; 2 no stream could be
// made; 3 wrong arguments or the toolkit could not be loaded.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/sherpa_onnx_api.hpp"

using namespace kelvoran::audio;

// In the sanitizer builds of the tests, a crash inside the toolkit still ends
// this helper by its signal, as it does in the program's own build.
extern "C" const char* __asan_default_options() { return "handle_segv=0:handle_abort=0"; }
extern "C" const char* __tsan_default_options() { return "handle_segv=0:handle_abort=0"; }

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) {
    std::fprintf(stderr, "usage: %s LIBRARY ENCODER DECODER JOINER TOKENS THREADS RULE2_SECONDS [MODEL_TYPE]\n",
                 argv[0]);
    return 3;
  }
  auto api = sherpa::LoadApi(argv[1]);
  if (!api.ok()) {
    std::fprintf(stderr, "%s\n", api.error().Message().c_str());
    return 3;
  }
  sherpa::ModelSettings settings;
  settings.encoder = argv[2];
  settings.decoder = argv[3];
  settings.joiner = argv[4];
  settings.tokens = argv[5];
  settings.num_threads = std::atoi(argv[6]);
  settings.rule2_min_trailing_silence = std::strtof(argv[7], nullptr);
  if (argc == 9) settings.model_type = argv[8];
  settings.debug = 0;
  const sherpa::RecognizerConfig config = sherpa::MakeConfig(settings);

  const sherpa::Api& a = **api;
  const sherpa::Recognizer* recognizer = a.CreateOnlineRecognizer(&config);
  if (recognizer == nullptr) return 1;
  const sherpa::Stream* stream = a.CreateOnlineStream(recognizer);
  if (stream == nullptr) return 2;

  // Half a second of quiet, half a second of a loud square-ish wave, a second of
  // quiet: every model input and output is exercised, including an endpoint.
  std::vector<float> samples(32000, 0.0f);
  for (std::size_t i = 8000; i < 16000; ++i) samples[i] = (i / 20) % 2 == 0 ? 0.3f : -0.3f;
  for (std::size_t at = 0; at < samples.size(); at += 1600) {
    a.OnlineStreamAcceptWaveform(stream, 16000, samples.data() + at, 1600);
    while (a.IsOnlineStreamReady(recognizer, stream) != 0) a.DecodeOnlineStream(recognizer, stream);
    (void)a.CurrentText(recognizer, stream);
    if (a.OnlineStreamIsEndpoint(recognizer, stream) != 0) a.OnlineStreamReset(recognizer, stream);
  }
  a.OnlineStreamInputFinished(stream);
  while (a.IsOnlineStreamReady(recognizer, stream) != 0) a.DecodeOnlineStream(recognizer, stream);
  (void)a.CurrentText(recognizer, stream);
  a.DestroyOnlineStream(stream);
  a.DestroyOnlineRecognizer(recognizer);
  return 0;
}
