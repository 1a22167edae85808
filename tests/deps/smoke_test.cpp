// Runs the two native engines for real on tiny generated models: they load, run and give
// answers of the right shape. The models are random, so no text or value is checked.
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>
#include <stdlib.h>
#include <whisper.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Generates a model by running a fixture script and returns its path, or an empty path when the
// script exits with an error, which the callers assert on.
std::filesystem::path make_model(const std::string& script, const std::string& name) {
  // Created on the first call and shared by later ones, so models from both tests land in the same
  // directory under different names.
  static std::string dir = [] {
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tq-deps-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  const char* src = std::getenv("TQ_SOURCE_DIR");
  std::filesystem::path out = std::filesystem::path(dir) / name;
  // With TQ_SOURCE_DIR unset, the scripts are looked up from the current directory. Only standard
  // output is discarded, so a Python error still reaches the test log.
  std::string cmd = std::string("/usr/bin/python3 '") + (src ? src : ".") + "/tests/fixtures/" + script + "' '" +
                    out.string() + "' >/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  return out;
}

// A 440 Hz sine at 16000 samples per second, the rate whisper expects; 32000 samples make two
// seconds.
std::vector<float> tone(size_t n) {
  std::vector<float> pcm(n);
  for (size_t i = 0; i < n; ++i) pcm[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * float(i) / 16000.0f);
  return pcm;
}

TEST(Deps, WhisperLoadsDetectsAndDecodes) {
  auto model = make_model("make_tiny_whisper.py", "tiny.bin");
  ASSERT_FALSE(model.empty());
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = false;
  cp.flash_attn = false;
  // This variant creates no decoding state inside the context, so the state is made separately
  // below and needs its own free.
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(model.c_str(), cp);
  ASSERT_NE(ctx, nullptr);
  whisper_state* st = whisper_init_state(ctx);
  ASSERT_NE(st, nullptr);

  auto pcm = tone(16000 * 2);
  // Language detection works on the spectrogram stored in the state, so this has to come first.
  ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx, st, pcm.data(), int(pcm.size()), 2), 0);
  // The function returns the highest language id, not a count, hence the extra slot.
  std::vector<float> probs(size_t(whisper_lang_max_id() + 1));
  int lang = whisper_lang_auto_detect_with_state(ctx, st, 0, 2, probs.data());
  ASSERT_GE(lang, 0);
  EXPECT_NE(whisper_lang_str(lang), nullptr);

  whisper_full_params fp = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  fp.n_threads = 2;
  fp.language = "en";
  fp.no_context = true;
  fp.print_progress = false;
  fp.print_realtime = false;
  fp.print_timestamps = false;
  fp.print_special = false;
  fp.max_len = 0;
  fp.n_max_text_ctx = 16;
  // Zero turns off the retries at higher temperatures, which poor output from a random model could
  // otherwise set off.
  fp.temperature_inc = 0.0f;
  ASSERT_EQ(whisper_full_with_state(ctx, st, fp, pcm.data(), int(pcm.size())), 0);
  int n = whisper_full_n_segments_from_state(st);
  // Zero segments is a valid outcome for random weights; the loop then checks nothing.
  EXPECT_GE(n, 0);
  for (int i = 0; i < n; ++i) {
    EXPECT_NE(whisper_full_get_segment_text_from_state(st, i), nullptr);
    EXPECT_LE(whisper_full_get_segment_t0_from_state(st, i), whisper_full_get_segment_t1_from_state(st, i));
  }
  whisper_free_state(st);
  whisper_free(ctx);
}

TEST(Deps, OnnxRuntimeRunsAModel) {
  auto model = make_model("make_embedding_onnx.py", "emb.onnx");
  ASSERT_FALSE(model.empty());
  const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  ASSERT_NE(api, nullptr);
  OrtEnv* env = nullptr;
  // ONNX Runtime calls return a null status on success, so each comparison with nullptr is a
  // success check.
  ASSERT_EQ(api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "tq-test", &env), nullptr);
  OrtSessionOptions* so = nullptr;
  ASSERT_EQ(api->CreateSessionOptions(&so), nullptr);
  ASSERT_EQ(api->SetIntraOpNumThreads(so, 1), nullptr);
  OrtSession* sess = nullptr;
  ASSERT_EQ(api->CreateSession(env, model.c_str(), so, &sess), nullptr);

  OrtMemoryInfo* mem = nullptr;
  ASSERT_EQ(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem), nullptr);
  // 50 * 80 = 4000 floats, matching the 1 x 50 x 80 shape. The tensor wraps this buffer without
  // copying it, so the vector must outlive the input value.
  std::vector<float> feats(50 * 80, 0.5f);
  int64_t shape[3] = {1, 50, 80};
  OrtValue* input = nullptr;
  ASSERT_EQ(api->CreateTensorWithDataAsOrtValue(mem, feats.data(), feats.size() * sizeof(float), shape, 3,
                                                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input),
            nullptr);
  OrtAllocator* alloc = nullptr;
  ASSERT_EQ(api->GetAllocatorWithDefaultOptions(&alloc), nullptr);
  char* in_name = nullptr;
  char* out_name = nullptr;
  // The names are allocated by the runtime through alloc and have to be freed with the same
  // allocator.
  ASSERT_EQ(api->SessionGetInputName(sess, 0, alloc, &in_name), nullptr);
  ASSERT_EQ(api->SessionGetOutputName(sess, 0, alloc, &out_name), nullptr);
  const char* in_names[] = {in_name};
  const char* out_names[] = {out_name};
  // Left null so that Run allocates the output itself; it is then ours to release.
  OrtValue* output = nullptr;
  ASSERT_EQ(api->Run(sess, nullptr, in_names, &input, 1, out_names, 1, &output), nullptr);
  OrtTensorTypeAndShapeInfo* info = nullptr;
  ASSERT_EQ(api->GetTensorTypeAndShape(output, &info), nullptr);
  size_t count = 0;
  ASSERT_EQ(api->GetTensorShapeElementCount(info, &count), nullptr);
  EXPECT_EQ(count, 192u);
  float* data = nullptr;
  // Points into the output tensor's own memory, so it is valid only until that value is released.
  ASSERT_EQ(api->GetTensorMutableData(output, reinterpret_cast<void**>(&data)), nullptr);
  double norm = 0;
  for (size_t i = 0; i < count; ++i) norm += double(data[i]) * data[i];
  // The sum of squares near 1 means the model returns a vector of unit length.
  EXPECT_NEAR(norm, 1.0, 1e-3);

  api->ReleaseTensorTypeAndShapeInfo(info);
  api->ReleaseValue(output);
  api->ReleaseValue(input);
  alloc->Free(alloc, in_name);
  alloc->Free(alloc, out_name);
  api->ReleaseMemoryInfo(mem);
  api->ReleaseSession(sess);
  api->ReleaseSessionOptions(so);
  api->ReleaseEnv(env);
}

}  // namespace
