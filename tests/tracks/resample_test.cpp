#include "tracks/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace tq {
namespace {

using resample::Resampler;

std::vector<int16_t> run(uint32_t rate, const std::vector<float>& in, size_t ch) {
  Resampler r(rate);
  std::vector<int16_t> out;
  r.process(in, ch, out);
  return out;
}

// An independent model of the filter in double precision, written straight from its
// definition (modulo indexing, no ring tricks). Float and double may differ by one step
// of the truncating conversion, never more.
std::vector<int16_t> reference(uint32_t rate, const std::vector<float>& in, size_t ch) {
  const double ratio = rate / 16000.0;
  const double fc = 7200.0 / rate;
  std::vector<double> taps(65);
  double sum = 0;
  for (int i = 0; i < 65; ++i) {
    const int m = i - 32;
    const double s = m == 0 ? 2 * fc : std::sin(2 * M_PI * fc * m) / (M_PI * m);
    taps[i] = (0.5 - 0.5 * std::cos(2 * M_PI * i / 64.0)) * s;
    sum += taps[i];
  }
  for (auto& t : taps) t /= sum;
  std::vector<double> hist(65, 0.0);
  size_t pos = 0;
  double phase = 0;
  std::vector<int16_t> out;
  for (size_t f = 0; f + ch <= in.size(); f += ch) {
    double mono = 0;
    for (size_t c = 0; c < ch; ++c) mono += in[f + c];
    hist[pos] = mono / ch;
    pos = (pos + 1) % 65;
    phase += 1;
    if (phase < ratio) continue;
    phase -= ratio;
    double acc = 0;
    for (size_t k = 0; k < 65; ++k) acc += taps[k] * hist[(65 - 1 + pos - k) % 65];
    out.push_back(static_cast<int16_t>(std::clamp(acc, -1.0, 1.0) * 32767.0));
  }
  return out;
}

// The filter exactly as defined, in 32-bit floats over a 65-slot ring, tap by tap.
std::vector<int16_t> literal(uint32_t rate, const std::vector<float>& in, size_t ch) {
  const float fc = 7200.0f / static_cast<float>(rate);
  std::vector<float> taps(65);
  float sum = 0;
  for (int i = 0; i < 65; ++i) {
    const float m = static_cast<float>(i - 32);
    const float s = std::fabs(m) < 1e-6f ? 2.0f * fc : std::sin(6.2831855f * fc * m) / (3.1415927f * m);
    taps[i] = (0.5f - 0.5f * std::cos(6.2831855f * static_cast<float>(i) * 0.015625f)) * s;
    sum += taps[i];
  }
  for (auto& t : taps) t /= sum;
  std::vector<float> hist(65, 0.0f);
  size_t pos = 0;
  const double ratio = rate / 16000.0;
  double phase = 0;
  std::vector<int16_t> out;
  for (size_t f = 0; f + ch <= in.size(); f += ch) {
    float mono = 0;
    for (size_t c = 0; c < ch; ++c) mono += in[f + c];
    hist[pos] = mono / static_cast<float>(ch);
    pos = (pos + 1) % 65;
    phase += 1;
    if (phase < ratio) continue;
    phase -= ratio;
    float acc = 0;
    for (size_t k = 0; k < 65; ++k) acc += taps[k] * hist[(65 - 1 + pos - k) % 65];
    out.push_back(resample::to_i16(acc));
  }
  return out;
}

std::vector<float> sweep(size_t frames, size_t ch, uint32_t rate) {
  std::vector<float> v(frames * ch);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double f = 100 + 9000 * t;  // through the pass band, the cut-off and beyond
    for (size_t c = 0; c < ch; ++c)
      v[i * ch + c] = static_cast<float>(0.8 * std::sin(2 * M_PI * f * t + c));
  }
  return v;
}

TEST(Resampler, MatchesReferenceFilterWithinOneStep) {
  struct Case {
    uint32_t rate;
    size_t ch;
  };
  for (auto c : {Case{48000, 2}, Case{44100, 1}, Case{32000, 2}, Case{22050, 1}, Case{96000, 6}}) {
    SCOPED_TRACE(c.rate);
    auto in = sweep(c.rate / 2, c.ch, c.rate);  // half a second
    auto got = run(c.rate, in, c.ch);
    auto want = reference(c.rate, in, c.ch);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got, literal(c.rate, in, c.ch));  // bit for bit
    // The output rate is 16 kHz on average.
    EXPECT_NEAR(static_cast<double>(got.size()), 8000.0, 1.0);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_LE(std::abs(got[i] - want[i]), 1) << "at " << i;
  }
}

TEST(Resampler, FilterTapsAreASymmetricUnitGainLowPass) {
  Resampler r(48000);
  ASSERT_EQ(r.taps().size(), 65u);
  float sum = 0;
  for (size_t i = 0; i < 65; ++i) {
    sum += r.taps()[i];
    EXPECT_NEAR(r.taps()[i], r.taps()[64 - i], 1e-7f);
  }
  EXPECT_NEAR(sum, 1.0f, 1e-5f);
  EXPECT_EQ(r.taps()[0], 0.0f);  // the Hann window ends at zero
  EXPECT_DOUBLE_EQ(r.ratio(), 3.0);
}

TEST(Resampler, PassThroughAtOrBelowSixteenKilohertz) {
  for (uint32_t rate : {16000u, 11025u, 8000u}) {
    SCOPED_TRACE(rate);
    Resampler r(rate);
    EXPECT_TRUE(r.passthrough());
    EXPECT_TRUE(r.taps().empty());
    EXPECT_DOUBLE_EQ(r.ratio(), 1.0);
    // One sample per frame, mixed and converted only.
    std::vector<int16_t> out;
    r.process(std::vector<float>{0.5f, 0.25f, -1.0f, -1.0f, 0.0f, 0.1f}, 2, out);
    EXPECT_EQ(out, (std::vector<int16_t>{12287, -32767, 1638}));
  }
}

TEST(Resampler, ConversionClampsAndTruncates) {
  struct Case {
    float in;
    int16_t out;
  };
  for (auto c : {Case{1.5f, 32767}, Case{-1.5f, -32767}, Case{0.5f, 16383}, Case{-0.5f, -16383},
                 Case{1.0f, 32767}, Case{-1.0f, -32767}, Case{0.0f, 0},
                 Case{std::numeric_limits<float>::quiet_NaN(), 0},
                 Case{std::numeric_limits<float>::infinity(), 32767},
                 Case{-std::numeric_limits<float>::infinity(), -32767}}) {
    EXPECT_EQ(run(16000, {c.in}, 1), std::vector<int16_t>{c.out}) << c.in;
    EXPECT_EQ(resample::to_i16(c.in), c.out) << c.in;
  }
}

TEST(Resampler, FramingRules) {
  // 48 kHz: nothing for two frames, the first sample on the third, then every third.
  {
    Resampler r(48000);
    std::vector<int16_t> out;
    r.process(std::vector<float>(4, 0.1f), 2, out);
    EXPECT_TRUE(out.empty());
    r.process(std::vector<float>(2, 0.1f), 2, out);
    EXPECT_EQ(out.size(), 1u);
    r.process(std::vector<float>(6, 0.1f), 2, out);
    EXPECT_EQ(out.size(), 2u);
  }
  EXPECT_EQ(run(48000, std::vector<float>(960, 0.1f), 2).size(), 160u);
  // A trailing partial frame is dropped, not carried into the next chunk.
  {
    Resampler r(16000);
    std::vector<int16_t> out;
    r.process(std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.9f}, 2, out);
    r.process(std::vector<float>{0.0f, 0.0f}, 2, out);
    EXPECT_EQ(out, (std::vector<int16_t>{16383, 16383, 16383, 0}));
  }
  // channels = 0 counts as 1; a chunk shorter than a frame changes nothing.
  EXPECT_EQ(run(16000, {0.5f, 0.25f}, 0), (std::vector<int16_t>{16383, 8191}));
  {
    Resampler a(48000), b(48000);
    std::vector<int16_t> oa, ob;
    a.process(std::vector<float>{0.7f}, 2, oa);
    a.process(std::vector<float>(12, 0.3f), 2, oa);
    b.process(std::vector<float>(12, 0.3f), 2, ob);
    EXPECT_EQ(oa, ob);
  }
}

TEST(Resampler, ChunkingDoesNotChangeTheOutput) {
  std::mt19937 rng(7);
  for (uint32_t rate : {48000u, 44100u, 16000u}) {
    SCOPED_TRACE(rate);
    const size_t ch = 2;
    auto in = sweep(rate / 4, ch, rate);
    auto whole = run(rate, in, ch);
    Resampler r(rate);
    std::vector<int16_t> pieces;
    size_t at = 0;
    while (at < in.size()) {
      size_t frames = std::uniform_int_distribution<size_t>(0, 700)(rng);
      size_t n = std::min(frames * ch, in.size() - at);
      r.process(std::span<const float>(in.data() + at, n), ch, pieces);
      at += n;
    }
    EXPECT_EQ(pieces, whole);
  }
}

TEST(Resampler, ConstantInputFadesInThenSettles) {
  Resampler r(48000);
  std::vector<int16_t> out;
  r.process(std::vector<float>(48000 / 10, 0.5f), 1, out);
  ASSERT_EQ(out.size(), 1600u);
  // Output j is taken at input frame 3(j+1); from frame 65 on the ring holds only input.
  for (size_t j = 0; j < out.size(); ++j) {
    const size_t frame = 3 * (j + 1);
    if (frame >= 65) {
      ASSERT_NEAR(out[j], 16383, 1) << j;
    }
  }
  EXPECT_LT(out[0], 100);          // fades in from silence
  EXPECT_LE(out[5], out[15]);      // rising
  EXPECT_LT(out[10], out[21]);
}

}  // namespace
}  // namespace tq
