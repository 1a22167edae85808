/*
 * Writes tracks to a scratch folder and checks them twice, as raw bytes at fixed header offsets
 * and through the transcriber's readers. One track is followed from empty file through flush to
 * finalised header; another is dropped unfinalised. Flushing must come before the live read, and
 * finalising before the size fields hold real values.
 */
#include "tracks/wav_writer.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"
#include "tracks/transcriber_wav.hpp"

namespace tq {
namespace {

using testing::TempDir;
using wav_writer::WavWriter;

uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  // Goes from the highest byte down, so 80 BB 00 00 gives 0xBB80 = 48000. The unsigned cast keeps
  // a byte of 0x80 or more from sign-extending over the bits already gathered.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(WavWriter, GrowingTrackIsReadableAndFinalSizesAreWritten) {
  TempDir dir;
  auto path = dir / "t.wav";
  auto w = WavWriter::create(path);
  ASSERT_TRUE(w) << w.error().chain();
  auto b = bytes_of(path);
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(le32(b, 4), 0u);   // placeholders until finalised
  EXPECT_EQ(le32(b, 40), 0u);

  std::vector<int16_t> first(5000);
  // Runs from -2500 to 2499, so both signs are covered and a sample's value tells its position.
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<int16_t>(i - 2500);
  ASSERT_TRUE(w->write_samples(first));
  ASSERT_TRUE(w->flush());
  // The live reader sees everything flushed so far behind the placeholder header.
  auto live = transcriber::read_live_pcm(path, 0);
  ASSERT_TRUE(live) << live.error().chain();
  ASSERT_EQ(live->samples.size(), 5000u);
  EXPECT_FLOAT_EQ(live->samples[0], -2500.0f / 32768.0f);
  // 5000 samples at 16 per ms are 312.5 ms, cut to 312, although the header still declares zero
  // bytes.
  EXPECT_EQ(transcriber::wav_duration_ms(path), 312);

  ASSERT_TRUE(w->write_zeros(3000));
  ASSERT_TRUE(w->write_sample(1234));
  EXPECT_EQ(w->samples_written(), 8001u);
  ASSERT_TRUE(w->finalize());
  EXPECT_FALSE(w->write_sample(1));  // spent

  b = bytes_of(path);
  ASSERT_EQ(b.size(), 44u + 8001u * 2);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus 16002 bytes of samples.
  EXPECT_EQ(le32(b, 4), 36u + 8001u * 2);
  EXPECT_EQ(le32(b, 40), 8001u * 2);
  auto hdr = transcriber::read_wav_header(path);
  ASSERT_TRUE(hdr) << hdr.error().chain();
  EXPECT_EQ(hdr->data_offset, 44u);
  EXPECT_EQ(hdr->declared_samples, 8001u);
  EXPECT_EQ(hdr->spec, transcriber::WavSpec{});
  auto all = transcriber::read_wav_as_f32(path);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 8001u);
  EXPECT_FLOAT_EQ((*all)[4999], 2499.0f / 32768.0f);
  EXPECT_EQ((*all)[5000], 0.0f);
  EXPECT_FLOAT_EQ((*all)[8000], 1234.0f / 32768.0f);
}

TEST(WavWriter, DroppedWithoutFinalizeKeepsDataAndPlaceholders) {
  TempDir dir;
  auto path = dir / "cut.wav";
  {
    auto w = WavWriter::create(path, {48000, 2});
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_samples(std::vector<int16_t>(10, 7)));  // still buffered
  }
  // Read only after the inner scope has destroyed the writer, which puts the buffered samples on
  // disk: 44 + 10 * 2 = 64 bytes.
  auto b = bytes_of(path);
  ASSERT_EQ(b.size(), 64u);
  EXPECT_EQ(le32(b, 40), 0u);
  EXPECT_EQ(le32(b, 24), 48000u);           // rate
  EXPECT_EQ(le32(b, 28), 48000u * 4);       // byte rate
  EXPECT_EQ(static_cast<unsigned char>(b[22]), 2);  // channels
}

TEST(WavWriter, CreateFailsWhereNoFileCanBe) {
  TempDir dir;
  EXPECT_FALSE(WavWriter::create(dir / "missing" / "t.wav"));
  EXPECT_FALSE(WavWriter::create(dir / "t.wav", {16000, 0}));
}

}  // namespace
}  // namespace tq
