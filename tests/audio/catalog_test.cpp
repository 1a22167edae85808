/*
 * Pins down the model catalogue: table order, ids, sizes and text, the exactness of id lookups,
 * and how download URLs are put together. The tests go through the public lookup functions, and
 * the URLs they expect are a base host followed by a fixed repository path. Two environment
 * variables can replace the hosts, so they are shared state for the whole process, and the fixture
 * clears them around each test. The last test sets them and checks which values are accepted and
 * which fall back to the default host.
 */
#include "audio/catalog.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tq::catalog {
namespace {

class CatalogEnv : public ::testing::Test {
 protected:
  // The default-host URLs expected below hold only while neither override is set, so a value
  // inherited from the shell is removed first.
  void SetUp() override {
    unsetenv("TARNQUILL_MODEL_HOST");
    unsetenv("TARNQUILL_RELEASE_HOST");
  }
  // Environment variables outlive the test, so whatever a test set must be cleared before another
  // test in the same process builds URLs.
  void TearDown() override { SetUp(); }
};

TEST_F(CatalogEnv, SpeechModelsInOrderWithExactLookups) {
  auto all = whisper_options();
  // The assertion stops the test here on a wrong count, because the loop below indexes six entries
  // without a bounds check.
  ASSERT_EQ(all.size(), 6u);
  const char* ids[] = {"ggml-small", "ggml-medium", "ggml-large-v3", "ggml-large-v3-turbo", "ggml-small.en",
                       "ggml-medium.en"};
  const uint32_t sizes[] = {488, 1530, 3094, 1620, 488, 1530};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(all[i].id, ids[i]);
    EXPECT_EQ(all[i].size_mb, sizes[i]);
    EXPECT_EQ(all[i].file, std::string(ids[i]) + ".bin");
    EXPECT_EQ(all[i].url, "https://huggingface.co/torvemak/whisper.cpp/resolve/main/" + all[i].file);
  }
  EXPECT_EQ(all[0].name, "Whisper Small (multilingual)");
  EXPECT_EQ(all[0].description, "Fast, auto-detects the language. Recommended default.");
  EXPECT_EQ(all[5].description, "Good speed/accuracy balance. English only.");

  EXPECT_EQ(whisper_by_id("ggml-small.en")->name, "Whisper Small (English only, faster)");
  // Ids match byte for byte: another case, a trailing space, the empty string and a mere prefix
  // all find nothing.
  for (const char* miss : {"GGML-SMALL", "ggml-small ", "", "ggml"}) EXPECT_FALSE(whisper_by_id(miss)) << miss;
}

TEST_F(CatalogEnv, LanguageModelsAndSpeakerModels) {
  auto all = llm_options();
  ASSERT_EQ(all.size(), 4u);
  struct Row {
    const char* id;
    const char* params;
    uint32_t size_mb, ram, ctx;
    ChatTemplate t;
  };
  const Row rows[] = {{"llama-3.2-1b-q4", "1B", 808, 8, 8192, ChatTemplate::Llama3},
                      {"llama-3.2-3b-q4", "3B", 2020, 8, 16384, ChatTemplate::Llama3},
                      {"qwen2.5-7b-q4", "7B", 4680, 16, 32768, ChatTemplate::ChatML},
                      {"qwen2.5-14b-q4", "14B", 8990, 32, 32768, ChatTemplate::ChatML}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(all[i].id, rows[i].id);
    EXPECT_EQ(all[i].params, rows[i].params);
    EXPECT_EQ(all[i].size_mb, rows[i].size_mb);
    EXPECT_EQ(all[i].min_ram_gb, rows[i].ram);
    EXPECT_EQ(all[i].max_ctx, rows[i].ctx);
    EXPECT_EQ(all[i].chat_template, rows[i].t);
  }
  EXPECT_EQ(all[2].url,
            "https://huggingface.co/pellisun/Qwen2.5-7B-Instruct-GGUF/resolve/main/Qwen2.5-7B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(template_name(all[3].chat_template), "ChatML");
  EXPECT_FALSE(llm_by_id("Llama-3.2-1b-q4"));
  EXPECT_EQ(llm_by_id("qwen2.5-14b-q4")->name, "Qwen 2.5 14B");

  auto sp = speaker_models();
  ASSERT_EQ(sp.size(), 2u);
  EXPECT_EQ(sp[0].url, "https://github.com/oxbrindle/tarnquill-models/releases/download/v0.1.0/segmentation-3.0.onnx");
  EXPECT_EQ(sp[1].url,
            "https://huggingface.co/Wespeaker/wespeaker-ecapa-tdnn512-LM/resolve/main/voxceleb_ECAPA512_LM.onnx");
  EXPECT_EQ(speaker_model_by_id("wespeaker-ecapa512-lm")->file, "voxceleb_ECAPA512_LM.onnx");
}

TEST_F(CatalogEnv, HostsComeFromTheEnvironment) {
  struct Case {
    const char* value;
    const char* base;
  };
  // A bare host gains https, a trailing slash is dropped and a port is kept. A query, a user part
  // or blank text is refused like plain http to a remote host, and the default base is used.
  const Case cases[] = {
      {"mirror.example.org", "https://mirror.example.org"},
      {"https://mirror.example.org:8443/", "https://mirror.example.org:8443"},
      {"http://127.0.0.1:5555", "http://127.0.0.1:5555"},      // plain http for loopback only
      {"http://localhost:80", "http://localhost:80"},
      {"http://mirror.example.org", "https://huggingface.co"},  // refused: falls back
      {"https://a.org/evil?x", "https://huggingface.co"},
      {"user@host.org", "https://huggingface.co"},
      {"  ", "https://huggingface.co"},
  };
  for (const auto& c : cases) {
    setenv("TARNQUILL_MODEL_HOST", c.value, 1);
    EXPECT_EQ(model_base_url(), c.base) << c.value;
  }
  // The two hosts are independent: the first moves the speech model's URL and the second moves the
  // release download. Only the base changes, so a mirror must keep the same paths below it.
  setenv("TARNQUILL_MODEL_HOST", "http://127.0.0.1:5555", 1);
  setenv("TARNQUILL_RELEASE_HOST", "http://127.0.0.1:6666", 1);
  EXPECT_EQ(whisper_by_id("ggml-small")->url, "http://127.0.0.1:5555/torvemak/whisper.cpp/resolve/main/ggml-small.bin");
  EXPECT_EQ(speaker_models()[0].url,
            "http://127.0.0.1:6666/oxbrindle/tarnquill-models/releases/download/v0.1.0/segmentation-3.0.onnx");
}

}  // namespace
}  // namespace tq::catalog
