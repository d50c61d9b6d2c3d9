// The on-device speech toolkit (sherpa-onnx) seen through its C interface.
//
// The toolkit ships as a prebuilt library without a header; these declarations
// are ours, written against the library's binary layout (x86-64, LP64) and
// pinned by the static_asserts below. The library is loaded by path at run time
// from the program's own folder, where it lies beside libonnxruntime.so, and its
// reported version must be the one these layouts were checked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace kelvoran::audio::sherpa {

// The toolkit version these declarations match.
inline constexpr const char* kPinnedVersion = "2.0.3";
inline constexpr const char* kLibraryName = "libsherpa-onnx-c-api.so";

struct FeatureConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};

struct TransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

struct ParaformerModelConfig {
  const char* encoder;
  const char* decoder;
};

struct SingleModelConfig {  // zipformer2 CTC, NeMo CTC and T-One CTC all hold one path
  const char* model;
};

struct ModelConfig {
  TransducerModelConfig transducer;
  ParaformerModelConfig paraformer;
  SingleModelConfig zipformer2_ctc;
  const char* tokens;
  std::int32_t num_threads;
  const char* provider;
  std::int32_t debug;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* tokens_buf;
  std::int32_t tokens_buf_size;
  SingleModelConfig nemo_ctc;
  SingleModelConfig t_one_ctc;
};

struct CtcFstDecoderConfig {
  const char* graph;
  std::int32_t max_active;
};

struct HomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

struct RecognizerConfig {
  FeatureConfig feat_config;
  ModelConfig model_config;
  const char* decoding_method;
  std::int32_t max_active_paths;
  std::int32_t enable_endpoint;
  float rule1_min_trailing_silence;
  float rule2_min_trailing_silence;
  float rule3_min_utterance_length;
  const char* hotwords_file;
  float hotwords_score;
  CtcFstDecoderConfig ctc_fst_decoder_config;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  const char* hotwords_buf;
  std::int32_t hotwords_buf_size;
  HomophoneReplacerConfig hr;
};

struct RecognizerResult {
  const char* text;
  const char* tokens;
  const char* const* tokens_arr;
  float* timestamps;
  std::int32_t count;
  const char* json;
};

// Opaque handles.
struct Recognizer;
struct Stream;

static_assert(sizeof(void*) == 8, "the toolkit's layouts below are those of a 64-bit build");
static_assert(sizeof(FeatureConfig) == 8);
static_assert(sizeof(TransducerModelConfig) == 24);
static_assert(sizeof(ParaformerModelConfig) == 16);
static_assert(sizeof(ModelConfig) == 136);
static_assert(offsetof(ModelConfig, paraformer) == 24);
static_assert(offsetof(ModelConfig, zipformer2_ctc) == 40);
static_assert(offsetof(ModelConfig, tokens) == 48);
static_assert(offsetof(ModelConfig, num_threads) == 56);
static_assert(offsetof(ModelConfig, provider) == 64);
static_assert(offsetof(ModelConfig, debug) == 72);
static_assert(offsetof(ModelConfig, model_type) == 80);
static_assert(offsetof(ModelConfig, modeling_unit) == 88);
static_assert(offsetof(ModelConfig, bpe_vocab) == 96);
static_assert(offsetof(ModelConfig, tokens_buf) == 104);
static_assert(offsetof(ModelConfig, tokens_buf_size) == 112);
static_assert(offsetof(ModelConfig, nemo_ctc) == 120);
static_assert(offsetof(ModelConfig, t_one_ctc) == 128);
static_assert(sizeof(CtcFstDecoderConfig) == 16);
static_assert(sizeof(HomophoneReplacerConfig) == 24);
static_assert(sizeof(RecognizerConfig) == 272);
static_assert(offsetof(RecognizerConfig, model_config) == 8);
static_assert(offsetof(RecognizerConfig, decoding_method) == 144);
static_assert(offsetof(RecognizerConfig, max_active_paths) == 152);
static_assert(offsetof(RecognizerConfig, enable_endpoint) == 156);
static_assert(offsetof(RecognizerConfig, rule1_min_trailing_silence) == 160);
static_assert(offsetof(RecognizerConfig, rule2_min_trailing_silence) == 164);
static_assert(offsetof(RecognizerConfig, rule3_min_utterance_length) == 168);
static_assert(offsetof(RecognizerConfig, hotwords_file) == 176);
static_assert(offsetof(RecognizerConfig, hotwords_score) == 184);
static_assert(offsetof(RecognizerConfig, ctc_fst_decoder_config) == 192);
static_assert(offsetof(RecognizerConfig, rule_fsts) == 208);
static_assert(offsetof(RecognizerConfig, rule_fars) == 216);
static_assert(offsetof(RecognizerConfig, blank_penalty) == 224);
static_assert(offsetof(RecognizerConfig, hotwords_buf) == 232);
static_assert(offsetof(RecognizerConfig, hotwords_buf_size) == 240);
static_assert(offsetof(RecognizerConfig, hr) == 248);
static_assert(sizeof(RecognizerResult) == 48);
static_assert(offsetof(RecognizerResult, count) == 32);
static_assert(offsetof(RecognizerResult, json) == 40);

// The functions the program calls, resolved from the loaded library.
struct Api {
  const Recognizer* (*CreateOnlineRecognizer)(const RecognizerConfig*);
  const Stream* (*CreateOnlineStream)(const Recognizer*);
  void (*OnlineStreamAcceptWaveform)(const Stream*, std::int32_t sample_rate, const float* samples, std::int32_t n);
  std::int32_t (*IsOnlineStreamReady)(const Recognizer*, const Stream*);
  void (*DecodeOnlineStream)(const Recognizer*, const Stream*);
  const RecognizerResult* (*GetOnlineStreamResult)(const Recognizer*, const Stream*);
  void (*DestroyOnlineRecognizerResult)(const RecognizerResult*);
  std::int32_t (*OnlineStreamIsEndpoint)(const Recognizer*, const Stream*);
  void (*OnlineStreamReset)(const Recognizer*, const Stream*);
  void (*OnlineStreamInputFinished)(const Stream*);
  void (*DestroyOnlineRecognizer)(const Recognizer*);
  void (*DestroyOnlineStream)(const Stream*);
  const char* (*GetVersionStr)();
  const char* (*GetOnnxruntimeVersionStr)();

  // The text of the stream's current result (copied; the toolkit's result is released).
  std::string CurrentText(const Recognizer* recognizer, const Stream* stream) const;
};

// Loads the toolkit from `library_path` once per process and checks its version.
// Later calls return the first call's outcome.
Result<const Api*> LoadApi(const std::string& library_path);
// The toolkit beside the program: <program folder>/libsherpa-onnx-c-api.so.
Result<const Api*> LoadApi();

// The configuration fields the program chooses. Strings must outlive the
// RecognizerConfig built from them.
struct ModelSettings {
  std::string encoder, decoder, joiner, tokens;
  // The toolkit's model type ("zipformer2", "lstm", …); empty: the model's own
  // metadata decides (the configuration's field stays null).
  std::string model_type;
  int num_threads = 1;
  float rule2_min_trailing_silence = 0.5f;
  int debug = 1;
};
// Every field of the table the on-device recognizer uses; everything else zero.
RecognizerConfig MakeConfig(const ModelSettings& settings);

}  // namespace kelvoran::audio::sherpa
