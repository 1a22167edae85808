/*
 * Feeds hand-built capture buffers to an AudioWriter and checks the bytes on standard output, the
 * diagnostic lines and the requested exits. Each case gets a new Harness, so it starts again from
 * the first buffer, which brings the header and two extra diagnostic lines. Standard output is one
 * text line followed by raw 32-bit float mono samples, and the helpers split it at the first
 * newline. Sample values are functions of the frame index, which lets a test work out the expected
 * mix itself.
 */
#include "audio_writer.hpp"
#include "fake_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace tq::sonvesta {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1'000'000'000;
// Not a whole number of microseconds, so truncation shows: kWall / 1000 is 1700000000123456.
constexpr int64_t kWall = 1'700'000'000'123'456'789;
constexpr int64_t kHost = 5'000 * kSec;

// The writer is declared last because it is given the clock, the output and a callback that fills
// exits, so these must be constructed before it and destroyed after it. Its launch time lies 250
// ms before the clock's wall time, which gives the "+250ms" in the first-buffer line. The callback
// holds this, so a Harness must stay where it was built.
struct Harness {
  ManualHostClock clock;
  RecordingOutput out;
  std::vector<int> exits;
  AudioWriter writer{kWall - 250 * kMs, out, clock, [this](int s) { exits.push_back(s); }};
  Harness() { clock.set(kHost, kWall); }

  // Without a newline, npos + 1 wraps to 0 and the result is an empty string.
  std::string header() const {
    const std::string o = out.out();
    return o.substr(0, o.find('\n') + 1);
  }
  // Empty output gives no samples, because start wraps to 0 as in header(). The division drops a
  // trailing partial sample, and memcpy is used because the bytes after the header need not be
  // aligned for float.
  std::vector<float> samples() const {
    const std::string o = out.out();
    const std::size_t start = o.find('\n') + 1;
    std::vector<float> v((o.size() - start) / 4);
    std::memcpy(v.data(), o.data() + start, v.size() * 4);
    return v;
  }
};

float ramp(std::size_t i) { return static_cast<float>(i) * 0.001f; }
// Starts at -0.5, so the first frame of a buffer made from it cannot be mistaken for zero padding.
float neg(std::size_t i) { return -0.5f + static_cast<float>(i % 7) * 0.1f; }

TEST(AudioWriter, HeaderCarriesRateAndCaptureTime) {
  struct Case {
    const char* name;
    MediaTime pts;
    double rate;
    // How far the capture time in the header lies before the clock's wall time, in microseconds;
    // latency_ms is the same distance in whole milliseconds.
    int64_t t0_below_wall_us;
    int64_t latency_ms;
  };
  // The capture time is the wall time less the buffer's age on the host clock: 500 ms of age gives
  // 1700000000123456 - 500000 = 1699999999623456. An age of 30 s less 1000 ns still counts and is
  // cut to 29999999 us and 29999 ms. An age of 31 s, a time in the future or a zero timescale
  // falls back to the wall time with latency 0. In the 48000 timescale one millisecond is 48
  // ticks, so that row is 40 ms old.
  const std::vector<Case> cases = {
      {"half a second before", ns_time(kHost - 500 * kMs), 48000, 500'000, 500},
      {"rate truncated", ns_time(kHost - 20 * kMs), 44100.9, 20'000, 20},
      {"just inside the window", ns_time(kHost - 30 * kSec + 1000), 48000, 29'999'999, 29'999},
      {"31 s is outside", ns_time(kHost - 31 * kSec), 48000, 0, 0},
      {"from the future", ns_time(kHost + 1 * kSec), 48000, 0, 0},
      {"another timescale", MediaTime{(kHost / kMs - 40) * 48, 48000}, 48000, 40'000, 40},
      {"invalid time", MediaTime{123, 0}, 48000, 0, 0},
  };
  for (const auto& c : cases) {
    Harness h;
    auto b = interleaved_buffer(c.pts, 480, ramp, ramp, c.rate);
    h.writer.on_sample_buffer(b.view());
    // The rate is cut, not rounded: 44100.9 must appear as 44100 in both the header and the format
    // line.
    const int64_t rate = static_cast<int64_t>(c.rate);
    EXPECT_EQ(h.header(), "AUDIO sr=" + std::to_string(rate) + " ch=1 fmt=f32 t0us=" +
                              std::to_string(kWall / 1000 - c.t0_below_wall_us) + "\n")
        << c.name;
    const auto lines = h.out.err_lines();
    // Has to stop the test on failure, since the lines are indexed below.
    ASSERT_GE(lines.size(), 3u) << c.name;
    EXPECT_EQ(lines[0], "[sonvesta] asbd sampleRate=" + std::to_string(rate) +
                            " channels=2 float=true nonInterleaved=false bitsPerChannel=32 bytesPerFrame=8")
        << c.name;
    EXPECT_EQ(lines[1], "[sonvesta] first audio buffer +250ms since launch (captured " +
                            std::to_string(c.latency_ms) + "ms before delivery)")
        << c.name;
    EXPECT_EQ(lines[2], "[sonvesta] audio buffers=1 lastFrames=480 totalFrames=480") << c.name;
  }
}

TEST(AudioWriter, UnreadableFirstBufferStillWritesTheHeaderOnce) {
  Harness h;
  auto bad = interleaved_buffer(ns_time(kHost), 480, ramp, ramp);
  // Format and time stay readable and just the sample list fails, so the header and the first two
  // diagnostic lines are still due from this buffer.
  bad.list_status = -12737;
  h.writer.on_sample_buffer(bad.view());
  auto good = interleaved_buffer(ns_time(kHost + 10 * kMs), 480, ramp, neg);
  h.writer.on_sample_buffer(good.view());
  h.writer.on_sample_buffer(good.view());
  const auto lines = h.out.err_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "[sonvesta] GetAudioBufferList failed status=-12737");
  // The failed buffer is not counted, so the first good one is number 1. The second good one adds
  // no line, which keeps the total at four.
  EXPECT_EQ(lines[3], "[sonvesta] audio buffers=1 lastFrames=480 totalFrames=480");
  const std::string o = h.out.out();
  EXPECT_EQ(o.find("AUDIO "), 0u);
  EXPECT_EQ(o.find("AUDIO ", 1), std::string::npos);
  // Two good buffers of 480 frames; the failed one contributes neither samples nor silence.
  EXPECT_EQ(h.samples().size(), 960u);
  EXPECT_EQ(h.writer.framesEmitted(), 960);
}

TEST(AudioWriter, IgnoresScreenFramesAndUnusableFormats) {
  auto screen = interleaved_buffer(ns_time(kHost), 480, ramp, ramp);
  screen.type = OutputType::screen;
  auto no_format = interleaved_buffer(ns_time(kHost), 480, ramp, ramp);
  no_format.format.reset();
  std::vector<FakeBuffer> cases = {screen, no_format};
  // None of these gives a usable whole rate: two are not finite, 0.5 truncates to 0, one is
  // negative and 3e9 does not fit a signed 32-bit integer.
  for (double rate : {std::nan(""), double(INFINITY), 0.0, 0.5, -48000.0, 3e9}) {
    cases.push_back(interleaved_buffer(ns_time(kHost), 480, ramp, ramp, rate));
  }
  // Such a buffer must leave no trace at all, not even the header that an unreadable sample list
  // still gets.
  for (const auto& b : cases) {
    Harness h;
    h.writer.on_sample_buffer(b.view());
    EXPECT_EQ(h.out.out(), "");
    EXPECT_EQ(h.out.err(), "");
  }
}

TEST(AudioWriter, MixesEveryLayoutToMono) {
  struct Case {
    const char* name;
    FakeBuffer buffer;
    std::vector<float> want;  // empty: the buffer is skipped with `line`
    std::string line;
  };
  auto l = [](std::size_t i) { return 0.25f + static_cast<float>(i) * 0.01f; };
  auto r = [](std::size_t i) { return -0.75f + static_cast<float>(i) * 0.003f; };
  // The expected mono mix, where k is the weight of the second channel. The halving stays when
  // that channel is missing: frame 0 is 0.5 * (0.25 - 0.75) = -0.25 with k = 1 and 0.125 with k =
  // 0. Results are compared exactly, so regrouping this arithmetic can change the last bits and
  // fail the test.
  auto mixed = [&](std::size_t n, float k) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f * (l(i) + k * r(i));
    return v;
  };
  std::vector<Case> cases;
  cases.push_back({"planar stereo", planar_buffer(ns_time(kHost), 480, l, r), mixed(480, 1), ""});
  // 480 frames of two 4-byte samples make the 3840 bytes.
  cases.push_back({"interleaved 3840 bytes", interleaved_buffer(ns_time(kHost), 480, l, r), mixed(480, 1), ""});
  {
    auto b = planar_buffer(ns_time(kHost), 480, l, r);
    // A value far from the other channels, so that reading this plane would show in the mix.
    b.planes.emplace_back(std::vector<float>(480, 9.0f));  // beyond the format's two channels
    cases.push_back({"three planes, two channels", b, mixed(480, 1), ""});
  }
  {
    auto b = planar_buffer(ns_time(kHost), 480, l, r);
    b.planes[1].reset();
    cases.push_back({"second plane without data", b, mixed(480, 0), ""});
  }
  {
    auto b = planar_buffer(ns_time(kHost), 480, l, r);
    // The second plane claims 400 bytes, or 100 samples. Frames 0 to 99 therefore mix both
    // channels, and frames 100 to 479 are the first channel halved.
    b.plane_bytes = {480 * 4, 100 * 4};
    auto want = mixed(480, 0);
    for (std::size_t i = 0; i < 100; ++i) want[i] = 0.5f * (l(i) + r(i));
    cases.push_back({"shorter second plane is not overread", b, want, ""});
  }
  {
    FakeBuffer b;
    b.format = AudioFormat{48000, 0, 4, 1, 32};  // float flag clear: still read as floats
    b.pts = ns_time(kHost);
    std::vector<float> s(256);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = l(i);
    b.planes.emplace_back(s);
    cases.push_back({"single plane of 1024 bytes", b, s, ""});
  }
  {
    auto b = interleaved_buffer(ns_time(kHost), 4, l, r);
    // Four stereo frames hold eight floats. With the planar flag set they count as eight mono
    // frames and come out unmixed.
    b.format->format_flags |= kFormatFlagIsNonInterleaved;  // one plane but flagged planar: copied
    cases.push_back({"one flagged-planar plane", b, *b.planes[0], ""});
  }
  {
    auto b = interleaved_buffer(ns_time(kHost), 1, l, r);
    // One float is 4 bytes, less than the 8 bytes of a stereo frame, so the frame count is 0.
    b.planes[0]->resize(1);
    cases.push_back({"interleaved of 4 bytes", b, {}, "[sonvesta] interleaved buffer has 0 frames"});
  }
  {
    auto b = planar_buffer(ns_time(kHost), 1, l, r);
    // The first plane sets the frame count: 3 bytes hold no whole sample, although the second
    // plane has one.
    b.plane_bytes = {3, 4};
    cases.push_back({"planar shorter than a sample", b, {}, "[sonvesta] non-interleaved buffer has 0 frames"});
  }
  {
    FakeBuffer b;
    b.format = AudioFormat{48000, kFormatFlagIsFloat, 4, 1, 32};
    b.pts = ns_time(kHost);
    b.planes.emplace_back(std::vector<float>(1));
    b.plane_bytes = {2};
    cases.push_back({"mono shorter than a sample", b, {}, "[sonvesta] mono buffer has 0 frames"});
  }
  {
    auto b = interleaved_buffer(ns_time(kHost), 480, l, r);
    b.planes.clear();
    cases.push_back({"empty list", b, {}, "[sonvesta] empty/nil buffer list"});
  }
  {
    auto b = planar_buffer(ns_time(kHost), 480, l, r);
    // Unlike a missing second plane, which is mixed as silence, a missing first plane drops the
    // buffer.
    b.planes[0].reset();
    cases.push_back({"first plane without data", b, {}, "[sonvesta] empty/nil buffer list"});
  }

  for (const auto& c : cases) {
    Harness h;
    h.writer.on_sample_buffer(c.buffer.view());
    const auto lines = h.out.err_lines();
    // Two lines come with the first buffer, and the third is either the count line or the reason
    // for skipping.
    ASSERT_EQ(lines.size(), 3u) << c.name;
    EXPECT_EQ(h.out.stdout_writes(), c.want.empty() ? 1u : 2u) << c.name;  // header, then one write
    if (c.want.empty()) {
      EXPECT_EQ(lines[2], c.line) << c.name;
      EXPECT_TRUE(h.samples().empty()) << c.name;
      EXPECT_EQ(h.writer.framesEmitted(), 0) << c.name;
    } else {
      EXPECT_EQ(h.samples(), c.want) << c.name;
      EXPECT_EQ(lines[2], "[sonvesta] audio buffers=1 lastFrames=" + std::to_string(c.want.size()) +
                              " totalFrames=" + std::to_string(c.want.size()))
          << c.name;
    }
  }
}

TEST(AudioWriter, FloatFlagClearShowsInTheFormatLine) {
  Harness h;
  FakeBuffer b;
  // The format declares 16-bit integers in 2-byte frames, yet the plane holds 4-byte floats. The
  // flag and sizes are just reported; the samples go out unchanged.
  b.format = AudioFormat{48000, 0, 2, 1, 16};
  b.pts = ns_time(kHost);
  b.planes.emplace_back(std::vector<float>{0.5f, -0.25f});
  h.writer.on_sample_buffer(b.view());
  EXPECT_EQ(h.out.err_lines()[0],
            "[sonvesta] asbd sampleRate=48000 channels=1 float=false nonInterleaved=false bitsPerChannel=16 bytesPerFrame=2");
  EXPECT_EQ(h.samples(), (std::vector<float>{0.5f, -0.25f}));
}

TEST(AudioWriter, PadsTheHoleOfASuccessfulRestartOnly) {
  // A: 480 frames from t; B: 480 frames from t + 10 ms + gap; C: 100 ms after B ends.
  enum class Restart { none, succeeded, failed, before_first };
  struct Case {
    const char* name;
    Restart restart;
    int64_t gap_ns;
    int64_t padding;
    std::string line;  // empty: no gap line at all
  };
  // At 48000 frames a second 10 ms is 480 frames and 250 ms is 12000, while 10000 ns is 0.48 of a
  // frame and rounds down to none. An overlap or a 45 s jump is reported as contiguous. With no
  // successful restart after an earlier buffer there is neither padding nor a gap line.
  const std::vector<Case> cases = {
      {"10 ms", Restart::succeeded, 10 * kMs, 480, "[sonvesta] restart gap-pad 10ms (480 frames)"},
      {"250 ms", Restart::succeeded, 250 * kMs, 12000, "[sonvesta] restart gap-pad 250ms (12000 frames)"},
      {"fraction of a frame", Restart::succeeded, 10'000, 0, "[sonvesta] restart gap-pad 0ms (streams were contiguous)"},
      {"contiguous", Restart::succeeded, 0, 0, "[sonvesta] restart gap-pad 0ms (streams were contiguous)"},
      {"overlap", Restart::succeeded, -5 * kMs, 0, "[sonvesta] restart gap-pad 0ms (streams were contiguous)"},
      {"45 s later", Restart::succeeded, 45 * kSec, 0, "[sonvesta] restart gap-pad 0ms (streams were contiguous)"},
      {"failed restart", Restart::failed, 250 * kMs, 0, ""},
      {"no restart", Restart::none, 250 * kMs, 0, ""},
      {"restart before any buffer", Restart::before_first, 250 * kMs, 0, ""},
  };
  for (const auto& c : cases) {
    Harness h;
    const int64_t t = kHost - 5 * kMs;
    auto a = interleaved_buffer(ns_time(t), 480, ramp, ramp);
    auto b = interleaved_buffer(ns_time(t + 10 * kMs + c.gap_ns), 480, neg, neg);
    // The 100 ms hole before this buffer follows no restart of its own. Were it padded, 4800 more
    // frames would break the totals below.
    auto cc = interleaved_buffer(ns_time(t + 20 * kMs + c.gap_ns + 100 * kMs), 480, neg, neg);
    if (c.restart == Restart::before_first) {
      // No buffer has ended yet, so there is no point to measure a gap from.
      h.writer.beginRestart();
      h.writer.endRestart(true);
    }
    h.writer.on_sample_buffer(a.view());
    if (c.restart == Restart::succeeded || c.restart == Restart::failed) {
      h.writer.beginRestart();
      h.writer.endRestart(c.restart == Restart::succeeded);
    }
    h.writer.on_sample_buffer(b.view());
    h.writer.on_sample_buffer(cc.view());

    std::vector<std::string> gap_lines;
    for (const auto& line : h.out.err_lines()) {
      if (line.find("gap-pad") != std::string::npos) gap_lines.push_back(line);
    }
    EXPECT_EQ(gap_lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.name;
    const auto s = h.samples();
    // Must stop on failure, because the checks below index up to 480 + c.padding.
    ASSERT_EQ(static_cast<int64_t>(s.size()), 3 * 480 + c.padding) << c.name;
    EXPECT_EQ(h.writer.framesEmitted(), 3 * 480 + c.padding) << c.name;
    for (int64_t i = 0; i < c.padding; ++i) ASSERT_EQ(s[480 + i], 0.0f) << c.name << " at " << i;
    // Padding belongs between A and B: for 10 ms, A fills 0 to 479, zeros fill 480 to 959 and B
    // starts at 960. Both channels of B are equal, so its mono mix is neg itself.
    EXPECT_EQ(s[480 + c.padding], neg(0)) << c.name;
    // padding and samples go out as separate single writes after the header
    EXPECT_EQ(h.out.stdout_writes(), 4u + (c.padding > 0 ? 1u : 0u)) << c.name;
  }
}

TEST(AudioWriter, CountLineAfterTheFirstAndEveryFiftiethBuffer) {
  Harness h;
  // Goes one past 150 to show that buffer 151 adds no line. The buffers start 1 ms apart but last
  // about 0.2 ms; without a restart those holes are not padded, so the total at buffer 50 is 500.
  for (int i = 0; i < 151; ++i) {
    auto b = interleaved_buffer(ns_time(kHost + i * kMs), 10, ramp, ramp);
    h.writer.on_sample_buffer(b.view());
  }
  std::vector<std::string> counts;
  for (const auto& line : h.out.err_lines()) {
    if (line.find("audio buffers=") != std::string::npos) counts.push_back(line);
  }
  EXPECT_EQ(counts, (std::vector<std::string>{
                        "[sonvesta] audio buffers=1 lastFrames=10 totalFrames=10",
                        "[sonvesta] audio buffers=50 lastFrames=10 totalFrames=500",
                        "[sonvesta] audio buffers=100 lastFrames=10 totalFrames=1000",
                        "[sonvesta] audio buffers=150 lastFrames=10 totalFrames=1500",
                    }));
}

TEST(AudioWriter, StopNoticeEndsTheProcessOnlyOutsideARestart) {
  for (bool restarting : {false, true}) {
    Harness h;
    auto b = interleaved_buffer(ns_time(kHost), 480, ramp, ramp);
    h.writer.on_sample_buffer(b.view());
    if (restarting) h.writer.beginRestart();
    // The notice is logged in both cases; the restart state decides just whether exit status 2 is
    // requested.
    h.writer.on_stream_stopped(CaptureError{"pulseaudio", 12, "Entity killed", "record stream ended"});
    EXPECT_EQ(h.out.err_lines().back(), "[sonvesta] stream stopped: Entity killed (totalFrames=480)");
    EXPECT_EQ(h.exits, restarting ? std::vector<int>{} : std::vector<int>{2});
  }
}

}  // namespace
}  // namespace tq::sonvesta
