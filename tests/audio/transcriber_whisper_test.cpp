// The transcriber on the real whisper.cpp engine, with a tiny random-weight model (its text
// is noise, so only return codes, counts and times are checked) or a real model when
// TARNQUILL_TEST_WHISPER_MODEL names one.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <fstream>

#include "audio/transcriber.hpp"
#include "support/speech_wav.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"
#include "util/text.hpp"

namespace tq::transcriber {
namespace {

constexpr char kPhrase[] = "Let us ship the release on Friday and review the budget next week.";

std::optional<std::filesystem::path> make_tiny_model(const std::filesystem::path& dir) {
  const char* src = std::getenv("TQ_SOURCE_DIR");
  if (!src) return std::nullopt;
  const auto out = dir / "ggml-tiny-random.bin";
  const std::string cmd = "/usr/bin/python3 '" + std::string(src) + "/tests/fixtures/make_tiny_whisper.py' '" +
                          out.string() + "' >/dev/null";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return out;
}

// Decoding uses all but one of the cores the process may run on. A random-weight model is so
// small that a wide thread pool only waits on itself (and CI runs tests side by side), so
// these tests keep the process on three cores: two decoding threads.
void limit_to_three_cores() {
  cpu_set_t cur;
  CPU_ZERO(&cur);
  if (sched_getaffinity(0, sizeof(cur), &cur) != 0) return;
  cpu_set_t few;
  CPU_ZERO(&few);
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < 3; ++c) {
    if (CPU_ISSET(c, &cur)) {
      CPU_SET(c, &few);
      ++taken;
    }
  }
  sched_setaffinity(0, sizeof(few), &few);
}

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    limit_to_three_cores();
    if (!testing::have_speech_tools()) GTEST_SKIP() << "espeak-ng and sox are needed for spoken fixtures";
    auto m = make_tiny_model(dir_.path());
    ASSERT_TRUE(m) << "could not generate the tiny model (TQ_SOURCE_DIR unset?)";
    model_ = *m;
    auto w = testing::make_speech_wav(dir_.path(), "sys.wav", kPhrase);
    ASSERT_TRUE(w);
    wav_ = *w;
    auto s = read_wav_as_f32(wav_);
    ASSERT_TRUE(s);
    speech_ = std::move(*s);
  }
  testing::TempDir dir_;
  std::filesystem::path model_, wav_;
  std::vector<float> speech_;
};

void expect_sane_times(const std::vector<Segment>& segs, int64_t from_ms, int64_t to_ms) {
  for (const auto& s : segs) {
    EXPECT_LE(s.start_ms, s.end_ms);
    EXPECT_GE(s.start_ms, from_ms);
    EXPECT_LE(s.end_ms, to_ms);
    EXPECT_TRUE(text::is_valid_utf8(s.text));
  }
}

TEST_F(RealEngine, LoadPassAndReloadOnPathChange) {
  Transcriber t;
  t.set_model_path(model_);
  t.set_language("en");
  ASSERT_TRUE(t.ensure_loaded());
  EXPECT_TRUE(t.is_loaded());
  const int64_t dur = static_cast<int64_t>(speech_.size() * 1000 / 16000);
  auto segs = t.transcribe_samples(speech_, 5000, "You");
  ASSERT_TRUE(segs) << segs.error().chain();
  expect_sane_times(*segs, 5000, 5000 + 30000);
  for (const auto& s : *segs) EXPECT_EQ(s.label, "You");
  (void)dur;

  // Another file drops the context; the next pass loads it.
  const auto copy = dir_.path() / "other.bin";
  std::filesystem::copy_file(model_, copy);
  t.set_model_path(model_);
  EXPECT_TRUE(t.is_loaded());
  t.set_model_path(copy);
  EXPECT_FALSE(t.is_loaded());
  t.set_language(std::nullopt);  // the pass detects the language itself
  auto again = t.transcribe_samples(std::span(speech_).first(16000), 0, "Others");
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_TRUE(t.is_loaded());

  t.unload();
  EXPECT_FALSE(t.is_loaded());
  EXPECT_EQ(t.ensure_loaded().error().message(), "no transcription model selected");

  // A file that is not a model fails to load, with the library's context.
  testing::write_bytes(dir_.path() / "junk.bin", "not a model at all");
  t.set_model_path(dir_.path() / "junk.bin");
  auto bad = t.ensure_loaded();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "WhisperContext::new");
  EXPECT_FALSE(t.is_loaded());
}

TEST_F(RealEngine, LanguageDetectionAndTwoTrackFiles) {
  auto engine = whisper_engine();
  auto ctx = engine->load(model_);
  ASSERT_TRUE(ctx) << ctx.error().chain();
  auto guess = (*ctx)->detect_language(speech_, 2);
  ASSERT_TRUE(guess) << guess.error().chain();
  EXPECT_FALSE(guess->code.empty());
  EXPECT_GE(guess->probability, 0.0f);
  EXPECT_LE(guess->probability, 1.0f);

  // Both tracks as files: microphone = the far side delayed, attenuated, over a little noise.
  std::vector<int16_t> mic(speech_.size()), sys(speech_.size());
  for (size_t i = 0; i < speech_.size(); ++i) {
    sys[i] = static_cast<int16_t>(speech_[i] * 32767.0f);
    const float m = i >= 4000 ? 0.5f * speech_[i - 4000] : 0.0f;
    mic[i] = static_cast<int16_t>((m + 0.002f * static_cast<float>((i * 7919) % 200 - 100) / 100.0f) * 32767.0f);
  }
  testing::write_bytes(dir_.path() / "rec-1.wav", testing::canonical_wav(mic));
  testing::write_bytes(dir_.path() / "sys-1.wav", testing::canonical_wav(sys));
  Transcriber t;
  t.set_model_path(model_);
  ::testing::internal::CaptureStderr();
  auto segs = t.transcribe_two_track_segments(dir_.path() / "rec-1.wav", dir_.path() / "sys-1.wav",
                                              std::vector<diarizer::SpeakerSegment>{{"Speaker 1", 0, 60000}}, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(segs) << segs.error().chain();
  EXPECT_NE(err.find("[aec] delay=250ms"), std::string::npos) << err;
  EXPECT_NE(err.find("[transcriber] lang-detect: "), std::string::npos) << err;
  expect_sane_times(*segs, 0, 30000);
  for (size_t i = 1; i < segs->size(); ++i) EXPECT_LE((*segs)[i - 1].start_ms, (*segs)[i].start_ms);
  for (const auto& s : *segs) {
    EXPECT_TRUE(s.label == "You" || s.label == "You (echo?)" || s.label == "Speaker 1") << s.label;
  }
}

TEST(RealModel, TranscribesSpeech) {
  const char* model = std::getenv("TARNQUILL_TEST_WHISPER_MODEL");
  if (!model || !*model) GTEST_SKIP() << "set TARNQUILL_TEST_WHISPER_MODEL to a whisper.cpp model file to run this";
  if (!testing::have_speech_tools()) GTEST_SKIP() << "espeak-ng and sox are needed for spoken fixtures";
  testing::TempDir dir;
  auto wav = testing::make_speech_wav(dir.path(), "s.wav", kPhrase);
  ASSERT_TRUE(wav);
  auto samples = read_wav_as_f32(*wav);
  ASSERT_TRUE(samples);
  Transcriber t;
  t.set_model_path(model);
  t.set_language("en");
  auto segs = t.transcribe_samples(*samples, 0, "You");
  ASSERT_TRUE(segs) << segs.error().chain();
  ASSERT_FALSE(segs->empty());
  const std::string all = text::to_lower(render_segments(*segs));
  EXPECT_NE(all.find("release"), std::string::npos) << all;
  EXPECT_NE(all.find("friday"), std::string::npos) << all;
}

}  // namespace
}  // namespace tq::transcriber
