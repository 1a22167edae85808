// The echo canceller on spoken audio and on the edge cases of its estimators.
#include "audio/aec.hpp"

#include <gtest/gtest.h>

#include "audio/transcriber.hpp"
#include "support/speech_wav.hpp"
#include "support/synth_audio.hpp"
#include "support/temp_dir.hpp"

namespace tq::aec {
namespace {

// The phrase has to last more than four seconds when spoken, since SetUp insists on over 64,000
// samples at 16 kHz.
constexpr char kPhrase[] =
    "The quarterly numbers look better than we expected. Let us ship the release on Friday "
    "and review the budget next week with the whole team.";

// Builds a spoken system track and a microphone track that holds a delayed, quieter copy of it, so
// the true delay and level of the echo are known. The tests are skipped when the speech tools are
// missing.
class SpokenEcho : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_speech_tools()) GTEST_SKIP() << "espeak-ng and sox are needed for spoken fixtures";
    auto p = testing::make_speech_wav(dir_.path(), "sys.wav", kPhrase);
    ASSERT_TRUE(p) << "espeak-ng/sox failed";
    auto s = transcriber::read_wav_as_f32(*p);
    ASSERT_TRUE(s) << s.error().chain();
    sys_ = std::move(*s);
    ASSERT_GT(sys_.size(), 16000u * 4);
    // The microphone hears the far side 4,000 samples later, at half level, over a little noise.
    mic_ = testing::noise(sys_.size(), 0.003f, 42);
    // Starting at kDelay keeps the index into sys_ from going below zero, which leaves the first
    // 4,000 microphone samples as noise alone.
    for (size_t i = kDelay; i < sys_.size(); ++i) mic_[i] += 0.5f * sys_[i - kDelay];
  }
  static constexpr size_t kDelay = 4000;
  testing::TempDir dir_;
  std::vector<float> sys_, mic_;
};

TEST_F(SpokenEcho, DelayEstimatedAndEchoRemoved) {
  // A positive delay means that the microphone lags the system track.
  EXPECT_EQ(estimate_delay(mic_, sys_), static_cast<int64_t>(kDelay));

  // The canceller gets the known delay, not the estimated one, so a wrong estimate fails the line
  // above without upsetting the checks below.
  EchoCanceller c(static_cast<int64_t>(kDelay), estimate_ref_gain(mic_, sys_, kDelay));
  std::vector<float> out;
  c.process_block(mic_, sys_, out);
  ASSERT_EQ(out.size(), mic_.size());
  EXPECT_EQ(c.position(), mic_.size());
  ASSERT_TRUE(c.erle_db());
  // Well past the 1 dB at which the cleaned track is used.
  EXPECT_GT(*c.erle_db(), 10.0) << "erle " << *c.erle_db();
  EXPECT_TRUE(c.converged());
  EXPECT_GT(c.adaptation_share(), 0.3);
  // Only the second halves are compared, which leaves out the stretch where the filter is still
  // adapting; the cleaned one must be at least 10 dB quieter.
  EXPECT_LT(rms_dbfs(std::span(out).subspan(sys_.size() / 2)), rms_dbfs(std::span(mic_).subspan(sys_.size() / 2)) - 10);

  ::testing::internal::CaptureStderr();
  // The pre-pass works out the delay and gain by itself, yet must return the very samples of the
  // manual run above. Its delay is in milliseconds: 4,000 samples / 16 per ms = 250.
  auto [cleaned, delay_ms] = transcriber::aec_mic_prepass(mic_, sys_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(delay_ms, 250);
  EXPECT_EQ(cleaned, out);
  EXPECT_NE(err.find("[aec] delay=250ms erle="), std::string::npos) << err;
  EXPECT_NE(err.find("[aec] echo cancelled — using cleaned mic\n"), std::string::npos) << err;
}

TEST_F(SpokenEcho, NegativeDelayWhenTheSystemTrackLags) {
  // The system track arrives 2,000 samples after the microphone heard it.
  std::vector<float> late(sys_.size() + 2000, 0.0f);
  for (size_t i = 0; i < sys_.size(); ++i) late[i + 2000] = sys_[i];
  std::vector<float> mic = testing::noise(sys_.size(), 0.003f, 43);
  for (size_t i = 0; i < sys_.size(); ++i) mic[i] += 0.5f * sys_[i];
  // The delay is given here and not estimated, so this covers how negative delays are handled by
  // the gain estimate and the canceller.
  EchoCanceller c(-2000, estimate_ref_gain(mic, late, -2000));
  std::vector<float> out;
  c.process_block(mic, late, out);
  ASSERT_TRUE(c.erle_db());
  EXPECT_GT(*c.erle_db(), 10.0);
}

TEST(Aec, SilentFarSideTakesTheSilentPath) {
  auto mic = testing::bursty_noise(16000 * 5, 0.3f, 3);
  std::vector<float> sys(mic.size(), 0.0f);
  EXPECT_EQ(estimate_delay(mic, sys), 0);
  EchoCanceller c(0, 1.0f);
  std::vector<float> out;
  c.process_block(mic, sys, out);
  // With a silent reference the output must equal the microphone bit for bit. Nothing was counted,
  // so the ERLE is empty, and the adaptation share is 0 even though the total is 0.
  EXPECT_EQ(out, mic);
  EXPECT_FALSE(c.erle_db());
  EXPECT_EQ(c.total(), 0u);
  EXPECT_EQ(c.adaptation_share(), 0.0);

  ::testing::internal::CaptureStderr();
  auto [raw, delay_ms] = transcriber::aec_mic_prepass(mic, sys);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(raw, mic);
  EXPECT_EQ(delay_ms, 0);
  EXPECT_NE(err.find("erle=n/a dB"), std::string::npos) << err;
  EXPECT_NE(err.find("[aec] no far-end activity to cancel (reference silent); using RAW mic\n"), std::string::npos);

  // Uncorrelated far side: nothing measurable removed, raw microphone kept.
  auto far = testing::bursty_noise(mic.size(), 0.3f, 9);
  ::testing::internal::CaptureStderr();
  auto [kept, d2] = transcriber::aec_mic_prepass(mic, far);
  const std::string err2 = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(kept, mic);
  EXPECT_NE(err2.find("[aec] measured ERLE below 1 dB threshold"), std::string::npos) << err2;
  // The raw track is handed back, not copied.
  std::vector<float> handed = mic;
  // The address is taken before the move; finding it again in the result shows that the same
  // buffer came back.
  const float* storage = handed.data();
  ::testing::internal::CaptureStderr();
  auto [back, d3] = transcriber::aec_mic_prepass(std::move(handed), sys);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(back.data(), storage);
  (void)d2;
}

TEST(Aec, EstimatorEdges) {
  // At 160 samples a frame, 600 samples give three whole frames, and the delay falls back to 0.
  std::vector<float> tiny(600, 0.2f);  // under 40 ms: fewer than 4 energy frames
  EXPECT_EQ(estimate_delay(tiny, tiny), 0);
  EXPECT_EQ(estimate_delay({}, tiny), 0);

  // Gain: fewer than 5 usable frames → 1; a quarter-percentile ratio of 9 clamps to 12.
  std::vector<float> ref(1600 * 4, 0.1f), mic4(1600 * 4, 0.2f);
  EXPECT_EQ(estimate_ref_gain(mic4, ref, 0), 1.0f);
  std::vector<float> ref8(1600 * 8, 0.1f), mic8(1600 * 8, 0.9f);
  // 0.9 / 0.1 = 9, and 9 × 1.15 / 0.7 is about 14.8, which is over the limit of 12.
  EXPECT_EQ(estimate_ref_gain(mic8, ref8, 0), 12.0f);
  std::vector<float> mic2(1600 * 8, 0.2f);  // ratio 2 → 2 × 1.15 / 0.7
  // This gain is about 3.29, under the limit, so the formula itself shows.
  EXPECT_NEAR(estimate_ref_gain(mic2, ref8, 0), 2.0f * 1.15f / 0.7f, 1e-4);
  EXPECT_EQ(estimate_ref_gain(std::vector<float>(100, 0.1f), ref8, 0), 1.0f);
}

TEST(Aec, Measures) {
  // Empty and all-zero input both give the floor of -120 dB, so no logarithm of zero comes out.
  EXPECT_EQ(rms_dbfs({}), -120.0f);
  EXPECT_EQ(rms_dbfs(std::vector<float>(10, 0.0f)), -120.0f);
  EXPECT_NEAR(rms_dbfs(std::vector<float>(10, 0.5f)), -6.0206f, 1e-3);
  // 330 samples are two frames of 160 and 10 left over. The first frame has energy 0.5 × 0.5 =
  // 0.25; the silent second one shows the envelope's own floor of -70 dB.
  std::vector<float> v(330, 0.0f);
  std::fill(v.begin(), v.begin() + 160, 0.5f);
  EXPECT_EQ(frame_energies(v), (std::vector<float>{0.25f, 0.0f}));  // partial last frame ignored
  auto env = envelope_db(v);
  ASSERT_EQ(env.size(), 2u);
  EXPECT_NEAR(env[0], -6.0206f, 1e-3);
  EXPECT_NEAR(env[1], -70.0f, 1e-3);
}

TEST(Aec, DoubleTalkFreezesAdaptationForTheHangover) {
  auto far = testing::bursty_noise(16000, 0.3f, 5);
  EchoCanceller c(0, 1.0f);
  // A steady echo at half level lets the filter adapt first; without that, an unchanged count
  // later on would prove nothing.
  for (size_t i = 0; i < 4000; ++i) c.process(0.5f * far[i % far.size()], far[i % far.size()]);
  const uint64_t adapted = c.adapted();
  ASSERT_GT(adapted, 0u);
  c.process(5.0f, far[4000]);  // the near end talks over the far end
  // The loud sample itself uses up one step of the hangover, so one less than kHangover is left
  // after the call.
  EXPECT_EQ(c.hangover(), kHangover - 1);
  // The loop starts at 1 because the loud sample was number 0. It runs the hangover down to zero,
  // and the adapted count must not move meanwhile.
  for (size_t i = 1; i < kHangover; ++i) c.process(0.5f * far[(4000 + i) % far.size()], far[(4000 + i) % far.size()]);
  EXPECT_EQ(c.adapted(), adapted);
  EXPECT_EQ(c.hangover(), 0u);
  const size_t j = 4000 + kHangover;
  // The first sample after the hangover must adapt again, by exactly one step.
  c.process(0.5f * far[j % far.size()], far[j % far.size()]);
  EXPECT_EQ(c.adapted(), adapted + 1);
}

}  // namespace
}  // namespace tq::aec

namespace tq::aec {
namespace {

// A canceller fed in rounds, each with only the stretch of the system track it needs, gives
// the same samples as one pass over the whole track.
TEST(Aec, BlocksWithAStretchOfTheReferenceMatchOnePass) {
  // In rounds of 7,000, 48,000 samples make six full blocks and a last one of 6,000, so a shorter
  // final block is covered too.
  const size_t n = 48000;
  auto sys = testing::bursty_noise(n, 0.5f, 3);
  auto mic = testing::noise(n, 0.01f, 4);
  for (size_t i = 800; i < n; ++i) mic[i] += 0.4f * sys[i - 800];
  // One delay of each sign, since the sign decides whether the reference is read behind or ahead
  // of the microphone position.
  for (int64_t delay : {800, -400}) {
    EchoCanceller whole(delay, 1.5f), rounds(delay, 1.5f);
    std::vector<float> a, b;
    whole.process_block(mic, sys, a);
    for (size_t p = 0; p < n; p += 7000) {
      const size_t len = std::min<size_t>(7000, n - p);
      // The stretch begins 16,000 samples before the reference position that matches the block,
      // and never before 0. For p = 21,000 and delay 800 that is 21,000 - 800 - 16,000 = 4,200.
      const int64_t s0 = std::max<int64_t>(static_cast<int64_t>(p) - delay - 16000, 0);
      // The span begins at s0 of the full track, so s0 is passed along to keep positions absolute.
      // The output is appended to b, which grows round by round into the whole track.
      rounds.process_block(std::span<const float>(mic).subspan(p, len),
                           std::span<const float>(sys).subspan(static_cast<size_t>(s0)), static_cast<uint64_t>(s0), b);
    }
    // The comparison is exact: state carried between blocks must not change even the last bit.
    EXPECT_EQ(a, b) << delay;
    EXPECT_EQ(rounds.position(), n);
    EXPECT_EQ(whole.erle_db(), rounds.erle_db());
  }
}

}  // namespace
}  // namespace tq::aec
