/*
 * Builds small WAV files byte by byte in a temporary folder and checks what the track readers make
 * of them: whole reads, live reads from a cursor, spans, durations, chunk search and padding. Many
 * cases set the declared data length against the bytes really present, as in a recording that is
 * still growing or was cut off. The numbers rest on two rules: a 16-bit sample is divided by
 * 32768, and 16 frames make a millisecond, with fractions dropped.
 */
#include "tracks/transcriber_wav.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"

using namespace tq;
using namespace tq::transcriber;
using namespace tq::testing;

namespace {

// Runs from -1000 to 999 and repeats after 2000 samples. A value depends on its index alone, so a
// shorter ramp is a prefix of a longer one and a misplaced read shows up as a wrong value.
std::vector<int16_t> ramp(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(static_cast<int>(i % 2000) - 1000);
  return v;
}

}  // namespace

// The divisor is a power of two, so the results are exact floats and can be compared with
// EXPECT_EQ. Full negative scale reaches -1.0, while 32767 stays just below 1.0.
TEST(WavRead, FinishedTrackScalesSamples) {
  TempDir d;
  write_bytes(d / "a.wav", canonical_wav({0, 16384, -32768, 32767}));
  auto r = read_wav_as_f32(d / "a.wav");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0], 0.0f);
  EXPECT_EQ((*r)[1], 0.5f);
  EXPECT_EQ((*r)[2], -1.0f);
  EXPECT_EQ((*r)[3], 32767.0f / 32768.0f);
  // Four samples last a quarter of a millisecond, which truncates to 0.
  EXPECT_EQ(wav_duration_ms(d / "a.wav"), 0);
}

TEST(WavRead, UnfinalisedHeaderFallsBackToRawData) {
  TempDir d;
  auto samples = ramp(160000);
  write_bytes(d / "grow.wav", canonical_wav(samples, /*declared=*/0));
  auto r = read_wav_as_f32(d / "grow.wav");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_EQ(r->size(), 160000u);
  EXPECT_EQ((*r)[12345], samples[12345] / 32768.0f);
  // 160000 samples at 16 per millisecond, although the header declares 0 bytes.
  EXPECT_EQ(wav_duration_ms(d / "grow.wav"), 10000);
  // The "unknown length" marker of streaming writers reads the same way.
  write_bytes(d / "ff.wav", canonical_wav(samples, 0xFFFFFFFFll));
  auto ff = read_wav_as_f32(d / "ff.wav");
  ASSERT_TRUE(ff.ok());
  EXPECT_EQ(ff->size(), 160000u);
  EXPECT_EQ(wav_duration_ms(d / "ff.wav"), 10000);
}

TEST(WavRead, DeclaredLengthNeverExceedsTheBytesPresent) {
  TempDir d;
  struct Case {
    const char* what;
    std::string bytes;
    size_t samples;
    int64_t ms;
  };
  // Lengths are declared in bytes, two per sample: 12 declares 6 samples and 4 declares 2. The
  // last file is 44 + 2004 bytes, and its 1002 samples last 62.6 ms, reported as 62.
  const Case cases[] = {
      // Declares 6 samples, holds 3 and an odd byte: a finished file cut short.
      {"cut short", canonical_wav({100, 200, 300}, 12) + "\x01", 3, 0},
      // A stale, smaller declared length reads only what it declares.
      {"stale", canonical_wav({1, 2, 3, 4}, 4), 2, 0},
      // 2 KB declaring almost 4 GiB: neither the allocation nor the length follow the header.
      {"huge claim", canonical_wav(ramp(1002), 0xFFFFFFFEll), 1002, 62},
  };
  for (const auto& c : cases) {
    write_bytes(d / "t.wav", c.bytes);
    auto r = read_wav_as_f32(d / "t.wav");
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r->size(), c.samples) << c.what;
    EXPECT_EQ(wav_duration_ms(d / "t.wav"), c.ms) << c.what;
  }
}

// A cut track grows to the smaller of its own declared length and the other track's length. The
// system track declares its true size and is the longer one, so it must keep its 160 samples.
TEST(WavRead, CutTrackPaddedOnlyUpToTheOtherTrack) {
  TempDir d;
  struct Case {
    const char* what;
    size_t mic_held, sys_held;
    int64_t mic_declared;  // bytes; 0: unset
    size_t mic_want, sys_want;
  };
  // Declared bytes halve to samples: 400 means 200, capped at the other track's 160; 240 means
  // 120, which is below 160 and so wins. With 0 there is no declared length to pad to, and the
  // track stays at 100.
  const Case cases[] = {
      {"cut mic padded to the system track", 100, 160, 400, 160, 160},
      {"padding stops at its own declared length", 100, 160, 240, 120, 160},
      {"a header claiming hours pads no further than the meeting", 100, 160, 0x7FFFFFFE, 160, 160},
      {"an unset length is never padded", 100, 160, 0, 100, 160},
  };
  for (const auto& c : cases) {
    write_bytes(d / "rec.wav", canonical_wav(ramp(c.mic_held), c.mic_declared));
    write_bytes(d / "sys.wav", canonical_wav(ramp(c.sys_held)));
    std::optional<std::filesystem::path> mp = d / "rec.wav", sp = d / "sys.wav";
    std::optional<std::vector<float>> mic = *read_wav_as_f32(*mp), sys = *read_wav_as_f32(*sp);
    // Works on the vectors in place, so the sizes below are those after padding.
    pad_cut_tracks(mp, mic, sp, sys);
    EXPECT_EQ(mic->size(), c.mic_want) << c.what;
    EXPECT_EQ(sys->size(), c.sys_want) << c.what;
    // The last held sample, -901 at index 99, must not move: silence goes after the audio, not
    // before it.
    EXPECT_EQ((*mic)[c.mic_held - 1], ramp(c.mic_held)[c.mic_held - 1] / 32768.0f) << c.what;
    if (c.mic_want > c.mic_held) { EXPECT_EQ(mic->back(), 0.0f) << c.what; }
  }
}

TEST(WavRead, FormatsAndErrors) {
  TempDir d;
  struct Case {
    WavFmt fmt;
    std::string payload;
    std::string error;  // empty: must succeed
  };
  // Each payload holds two whole samples of its format, so a refusal comes from the rate or the
  // bit depth and not from a short payload.
  const Case cases[] = {
      {{1, 1, 44100, 16}, pcm16({1, 2}), "wav sample rate is 44100 Hz, expected 16000"},
      {{1, 1, 16000, 24}, std::string(6, '\0'), "unsupported wav fmt Int bits 24"},
      {{3, 1, 16000, 64}, std::string(16, '\0'), "unsupported wav fmt Float bits 64"},
      {{3, 1, 16000, 32}, f32le({0.25f, -0.75f}), ""},
  };
  for (const auto& c : cases) {
    write_bytes(d / "f.wav", wav_bytes(c.fmt, c.payload));
    auto r = read_wav_as_f32(d / "f.wav");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().chain();
      // Float samples come through unscaled.
      EXPECT_EQ(*r, (std::vector<float>{0.25f, -0.75f}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().chain(), c.error);
    }
  }
  auto missing = read_wav_as_f32(d / "none.wav");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open wav \"" + (d / "none.wav").string() + "\"");
  write_bytes(d / "junk.wav", "RIFX0000WAVEfmt ");
  EXPECT_FALSE(read_wav_as_f32(d / "junk.wav").ok());
  // An unreadable or missing file has no duration at all, as distinct from the 0 ms of a very
  // short track.
  EXPECT_FALSE(wav_duration_ms(d / "junk.wav").has_value());
  EXPECT_FALSE(wav_duration_ms(d / "none.wav").has_value());
}

TEST(WavRead, StereoFoldsToMeanPerFrame) {
  TempDir d;
  WavFmt st{1, 2, 16000, 16};
  // Two full frames and a dangling half frame.
  write_bytes(d / "s.wav", wav_bytes(st, pcm16({16384, 0, -16384, -16384, 8192})));
  auto r = read_wav_as_f32(d / "s.wav");
  ASSERT_TRUE(r.ok());
  // The lone 8192 is 0.25, still divided by both channels, which gives 0.125: a missing channel
  // counts as silence and the half frame is kept.
  EXPECT_EQ(*r, (std::vector<float>{0.25f, -0.5f, 0.125f}));
  // Unfinalised stereo: raw fallback, then folding; duration counts frames.
  write_bytes(d / "s0.wav", wav_bytes(st, pcm16(std::vector<int16_t>(32000, 0)), 0));
  EXPECT_EQ(read_wav_as_f32(d / "s0.wav")->size(), 16000u);
  // 32000 samples are 16000 stereo frames, hence one second and not two.
  EXPECT_EQ(wav_duration_ms(d / "s0.wav"), 1000);
}

TEST(WavRead, ChunkWalk) {
  TempDir d;
  // A 3-byte LIST chunk with its pad byte before data.
  std::string list = std::string("LIST") + std::string("\x03\0\0\0", 4) + "abc" + std::string(1, '\0');
  // The LIST chunk declares 3 bytes but occupies 4. A walk that ignored the pad byte would look
  // for the next chunk header one byte too early.
  write_bytes(d / "odd.wav", wav_bytes(WavFmt{}, pcm16({7, 8}), -1, list));
  auto chunk = find_data_chunk(d / "odd.wav");
  ASSERT_TRUE(chunk.has_value());
  // RIFF header, fmt chunk, padded LIST chunk, then the data chunk's own header: the offset points
  // at the first sample byte, and the second value is the payload's size in bytes.
  EXPECT_EQ(chunk->first, 12u + 24u + 12u + 8u);
  EXPECT_EQ(chunk->second, 4u);
  auto r = read_wav_as_f32(d / "odd.wav");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(*r, (std::vector<float>{7 / 32768.0f, 8 / 32768.0f}));

  // Not a data chunk: too short, wrong magic, chunk running past the end.
  write_bytes(d / "short.wav", std::string("RIFF\0\0\0\0WAVEfmt", 15));
  EXPECT_FALSE(find_data_chunk(d / "short.wav"));
  // Apart from WAVX the layout is complete, with an empty data chunk, so the magic alone must
  // cause the refusal. The explicit lengths keep the zero bytes inside the strings.
  write_bytes(d / "magic.wav", std::string("RIFF\0\0\0\0WAVXdata\0\0\0\0", 20));
  EXPECT_FALSE(find_data_chunk(d / "magic.wav"));
  // Declares 100 bytes (0x64) where 2 follow.
  std::string past = std::string("RIFF\0\0\0\0WAVE", 12) + "junk" + std::string("\x64\0\0\0", 4) + "xx";
  write_bytes(d / "past.wav", past);
  EXPECT_FALSE(find_data_chunk(d / "past.wav"));
  EXPECT_FALSE(find_data_chunk(d / "none.wav"));
  EXPECT_FALSE(read_raw_wav_samples(d / "none.wav", WavSpec{}));
  // This file does hold samples; the 24-bit spec is what gets refused.
  EXPECT_FALSE(read_raw_wav_samples(d / "odd.wav", WavSpec{16000, 1, 24, SampleFormat::Int}));

  // A chunk header cut off after fmt: no data chunk.
  std::string nodata = wav_bytes(WavFmt{}, "", 0);
  nodata.resize(nodata.size() - 8);  // drop the data chunk header
  nodata += "LIST";
  write_bytes(d / "nodata.wav", nodata);
  EXPECT_FALSE(find_data_chunk(d / "nodata.wav"));
  EXPECT_FALSE(wav_duration_ms(d / "nodata.wav"));
  // An empty unfinalised track lasts 0 ms.
  write_bytes(d / "empty.wav", canonical_wav({}, 0));
  // Unlike the file above, this one has a data chunk, so it has a duration, and that is 0.
  EXPECT_EQ(wav_duration_ms(d / "empty.wav"), 0);
  EXPECT_TRUE(read_wav_as_f32(d / "empty.wav")->empty());
}

TEST(WavLive, GrowingFileAndCursor) {
  TempDir d;
  auto p = d / "live.wav";
  // A file that does not exist yet is an empty read that keeps the cursor, where read_wav_as_f32
  // reports an error.
  auto none = read_live_pcm(p, 7);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->samples.empty());
  EXPECT_EQ(none->next_sample, 7u);

  write_bytes(p, canonical_wav(ramp(1000), 0) + "\x10");  // 44 + 2000 + 1 bytes
  auto a = read_live_pcm(p, 0);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->samples.size(), 1000u);
  EXPECT_EQ(a->next_sample, 1000u);
  EXPECT_EQ(a->samples[999], ramp(1000)[999] / 32768.0f);

  // The half sample waits; at and beyond the end nothing is read.
  for (uint64_t cur : {1000ull, 5000ull, ~0ull}) {
    // The cursor comes back as given, not pulled back to the end at 1000. For the largest value, a
    // byte offset of 44 + 2 * cursor would wrap round to 42, inside the header.
    auto e = read_live_pcm(p, cur);
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e->samples.empty());
    EXPECT_EQ(e->next_sample, cur);
  }
  append_bytes(p, std::string("\x40", 1) + pcm16({-32768}));  // completes 0x4010, adds one
  // Resuming at sample 1000 must pick up the byte left over before: low byte 0x10 and the new high
  // byte 0x40 join to 0x4010.
  auto b = read_live_pcm(p, a->next_sample);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->samples, (std::vector<float>{0x4010 / 32768.0f, -1.0f}));
  EXPECT_EQ(b->next_sample, 1002u);
  // The whole-track reader sees the same growing file.
  EXPECT_EQ(read_wav_as_f32(p)->size(), 1002u);
  EXPECT_EQ(wav_duration_ms(p), 62);
}

// Takes the whole read as the truth and compares spans with it exactly, for each header shape the
// readers have to cope with.
TEST(WavSpan, EqualsTheSameStretchOfTheWholeRead) {
  TempDir d;
  const auto samples = ramp(9001);
  std::vector<float> floats(9001);
  for (size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  struct File {
    const char* name;
    std::string bytes;
  };
  const File files[] = {
      {"finished", canonical_wav(samples)},
      {"growing", canonical_wav(samples, 0)},
      {"cut short", canonical_wav(samples, 2 * 12000)},
      // Stereo floats with a last frame missing one channel.
      {"stereo float", wav_bytes(WavFmt{3, 2, 16000, 32}, f32le(floats))},
      {"list chunk", wav_bytes(WavFmt{}, pcm16(samples), -1, std::string("LIST\x03\0\0\0abc\0", 12))},
  };
  // A fixed seed repeats the same spans on each run; it is set once, so the files draw different
  // ones.
  std::srand(7);
  for (const File& f : files) {
    const auto p = d / "t.wav";
    write_bytes(p, f.bytes);
    auto whole = read_wav_as_f32(p);
    ASSERT_TRUE(whole.ok()) << f.name;
    const uint64_t n = whole->size();
    // The edges first: the full track, an empty span, one running over the end, starts at and past
    // the end, and the largest count. The random starts below may also lie up to 19 samples past
    // the end.
    std::vector<std::pair<uint64_t, uint64_t>> spans = {{0, n}, {0, 0}, {n - 1, 5}, {n, 3}, {n + 10, 3}, {0, ~uint64_t{0}}};
    for (int k = 0; k < 40; ++k) spans.push_back({std::rand() % (n + 20), std::rand() % 5000});
    for (auto [first, count] : spans) {
      auto span = read_wav_span_as_f32(p, first, count);
      ASSERT_TRUE(span.ok()) << f.name;
      // The count is capped at n before it is added, so the largest count cannot wrap the sum. {n
      // - 1, 5} leaves one sample, {n + 10, 3} none.
      const uint64_t b = std::min(first, n), e = std::min(n, first + std::min(count, n));
      std::vector<float> want(whole->begin() + static_cast<long>(b), whole->begin() + static_cast<long>(std::max(b, e)));
      EXPECT_EQ(*span, want) << f.name << " from " << first << " count " << count;
    }
  }
  auto missing = read_wav_span_as_f32(d / "none.wav", 0, 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("open wav ", 0), 0u);
}
