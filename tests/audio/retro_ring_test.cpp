/*
 * Pushes known sample values into a fixed-capacity ring and checks what a snapshot gives back: the
 * newest samples in order, plus markers for holes in time. The first tests call the ring directly
 * and cover overflow, pruning of old markers, clearing and shrinking. The callback tests go one
 * layer up: float device buffers enter push_ring_samples, which mixes and resamples them, judges
 * pauses by a manual clock and writes into the shared ring.
 */
#include "audio/retro_ring.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "audio/retro.hpp"
#include "util/clock.hpp"

namespace tq {
namespace {

using retro_ring::GapKind;
using retro_ring::GapMarker;
using retro_ring::RetroRing;

// A sample's value doubles as its place in the stream, so expected ring contents can be written as
// a range.
std::vector<int16_t> seq(int from, int to) {  // from..to inclusive
  std::vector<int16_t> v;
  for (int i = from; i <= to; ++i) v.push_back(static_cast<int16_t>(i));
  return v;
}

TEST(RetroRing, PushKeepsTheNewestSamplesInOrder) {
  struct Case {
    const char* name;
    uint64_t capacity;
    std::vector<std::vector<int16_t>> pushes;
    std::vector<int16_t> want;
    uint64_t total;
  };
  const Case cases[] = {
      {"one push larger than the ring", 4, {seq(1, 10)}, seq(7, 10), 10},
      {"wraps over several pushes", 4, {seq(1, 3), seq(4, 6)}, seq(3, 6), 6},
      {"partly filled", 8, {seq(1, 3)}, seq(1, 3), 3},
      {"exactly full", 4, {seq(1, 2), seq(3, 4)}, seq(1, 4), 4},
      {"empty push", 4, {seq(1, 2), {}}, seq(1, 2), 2},
      {"push wrapping the end", 5, {seq(1, 4), seq(5, 7)}, seq(3, 7), 7},
  };
  for (const auto& c : cases) {
    RetroRing r(c.capacity);
    // A push of 1..10 into 4 slots leaves 7..10, while the total still counts 10 samples.
    for (const auto& p : c.pushes) r.push(p);
    auto snap = r.snapshot();
    EXPECT_EQ(snap.samples, c.want) << c.name;
    EXPECT_EQ(r.filled(), c.want.size()) << c.name;
    EXPECT_EQ(r.total(), c.total) << c.name;
    EXPECT_LE(r.filled(), r.capacity()) << c.name;
  }
}

TEST(RetroRing, GapsOutsideTheRetainedAudioArePruned) {
  RetroRing r(4);
  r.push(seq(1, 1));
  r.add_gap(500, GapKind::SleepOrStall);  // position 1
  r.push(seq(2, 5));
  r.add_gap(30'000, GapKind::DeviceChange);  // position 5
  r.push(seq(6, 6));
  // Six samples went through four slots, so the first two are gone, and the marker at position 1
  // with them.
  auto snap = r.snapshot();
  EXPECT_EQ(snap.samples, seq(3, 6));
  // Position 5 is 2 samples after the snapshot's start (3): 2 * 1000 / 16000 = 0 ms.
  ASSERT_EQ(snap.gaps.size(), 1u);
  EXPECT_EQ(snap.gaps[0], (GapMarker{0, 30'000, GapKind::DeviceChange}));
  EXPECT_EQ(r.gaps().size(), 1u);

  // 32,000 samples at 16 per millisecond put the marker at 2000 ms. The second push still fits
  // into the 64,000 slots, so the offset does not move.
  RetroRing big(64'000);
  big.push(std::vector<int16_t>(32'000, 1));
  big.add_gap(2500, GapKind::SleepOrStall);
  big.push(std::vector<int16_t>(16'000, 1));
  ASSERT_EQ(big.snapshot().gaps.size(), 1u);
  EXPECT_EQ(big.snapshot().gaps[0].offset_ms, 2000u);
  EXPECT_EQ(big.snapshot().gaps[0].to_json().dump(), R"({"offset_ms":2000,"gap_ms":2500,"kind":"sleep_or_stall"})");
}

TEST(RetroRing, ClearLeavesAnEmptyRingAndKeepsTheTotal) {
  RetroRing r(8);
  r.push(seq(1, 6));
  r.add_gap(3000, GapKind::SleepOrStall);
  r.clear();
  auto snap = r.snapshot();
  EXPECT_TRUE(snap.samples.empty());
  EXPECT_TRUE(snap.gaps.empty());
  // Clearing cuts the ring down to a single slot, which is why the push of 7..9 below leaves just
  // 9.
  EXPECT_EQ(r.capacity(), 1u);
  EXPECT_EQ(r.total(), 6u);
  r.push(seq(7, 9));  // still usable
  EXPECT_EQ(r.snapshot().samples, seq(9, 9));
}

TEST(RetroRing, ShrinkKeepsTheNewestSamples) {
  struct Case {
    uint64_t capacity, pushed, new_capacity;
  };
  for (auto c : {Case{10, 25, 4}, Case{10, 3, 4}, Case{10, 4, 4}, Case{4, 9, 4}}) {
    RetroRing r(c.capacity);
    r.push(seq(1, static_cast<int>(c.pushed)));
    r.add_gap(2100, GapKind::SleepOrStall);  // at the newest position: survives
    r.shrink_to(c.new_capacity);
    // The smallest of three limits decides: 25 samples in 10 slots shrunk to 4 keep 22..25, but 3
    // samples shrunk to 4 slots keep 1..3.
    const uint64_t keep = std::min<uint64_t>({c.pushed, c.capacity, c.new_capacity});
    EXPECT_EQ(r.capacity(), c.new_capacity);
    EXPECT_EQ(r.filled(), keep);
    EXPECT_EQ(r.snapshot().samples, seq(static_cast<int>(c.pushed - keep + 1), static_cast<int>(c.pushed)));
    EXPECT_EQ(r.snapshot().gaps.size(), 1u);
    r.push(seq(100, 100));  // writing goes on after the kept audio
    EXPECT_EQ(r.snapshot().samples.back(), 100);
  }
}

TEST(RetroRingCallback, AStallOfMoreThanTwoSecondsMarksAGap) {
  struct Case {
    int64_t pause_ms;
    bool marked;
  };
  // The limit is exclusive: 2000 ms stays unmarked, 2001 ms is marked. The negative case moves the
  // wall clock back, which must not count as a pause.
  for (auto c : {Case{2000, false}, Case{2001, true}, Case{30'000, true}, Case{-5000, false}}) {
    auto clock = std::make_shared<ManualClock>();
    auto ring = std::make_shared<retro_ring::SharedRing>(160'000);
    retro::RingCallbackState st(ring, 16000, 1, clock);
    // 160 samples at 16 kHz last 10 ms, so a marker set after the first buffer has offset 10.
    std::vector<float> buf(160, 0.25f);
    retro::push_ring_samples(st, buf.data(), buf.size(), 1);
    if (c.pause_ms >= 0) clock->advance(c.pause_ms);
    else clock->set_wall_ms(clock->wall_ms() + c.pause_ms);  // the wall clock stepped back
    retro::push_ring_samples(st, buf.data(), buf.size(), 1);
    auto snap = ring->ring.snapshot();
    EXPECT_EQ(snap.samples.size(), 320u) << c.pause_ms;  // no samples stand for the hole
    if (c.marked) {
      ASSERT_EQ(snap.gaps.size(), 1u) << c.pause_ms;
      EXPECT_EQ(snap.gaps[0], (GapMarker{10, static_cast<uint64_t>(c.pause_ms), GapKind::SleepOrStall}));
    } else {
      EXPECT_TRUE(snap.gaps.empty()) << c.pause_ms;
    }
  }
}

TEST(RetroRingCallback, StereoDeviceAudioIsResampledIntoTheRing) {
  auto clock = std::make_shared<ManualClock>();
  auto ring = std::make_shared<retro_ring::SharedRing>(960'000);
  retro::RingCallbackState st(ring, 48000, 2, clock);
  // 48,000 frames of two channels are 96,000 floats; one channel at 16 kHz leaves about 16,000
  // samples.
  std::vector<float> buf(48000 * 2, 0.5f);  // one second
  retro::push_ring_samples(st, buf.data(), buf.size(), 2);
  const auto n = ring->ring.filled();
  EXPECT_NEAR(static_cast<double>(n), 16000.0, 2.0);
}

}  // namespace
}  // namespace tq
