#include "speakers/diarizer.hpp"

#include <gtest/gtest.h>

namespace tq::diarizer {
namespace {

TEST(BestOverlap, PicksLargestOverlapFirstOnTiesAndIgnoresEdges) {
  const std::vector<SpeakerSegment> segs = {
      {"Speaker 1", 0, 1000}, {"Speaker 2", 1000, 3000}, {"Speaker 3", 3000, 5000}};
  struct Case {
    int64_t s, e;
    std::optional<std::string> want;
  } cases[] = {
      {500, 2500, "Speaker 2"},   // 500 vs 1500
      {500, 1500, "Speaker 1"},   // 500 vs 500: first wins
      {1000, 1000, std::nullopt}, // zero length
      {5000, 6000, std::nullopt}, // touches the last segment only at its edge
      {-500, 1, "Speaker 1"},     // 1 ms counts
      {2999, 5001, "Speaker 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(best_overlap(c.s, c.e, segs), c.want) << c.s << ".." << c.e;
  }
  EXPECT_EQ(best_overlap(0, 1000, {}), std::nullopt);
}

}  // namespace
}  // namespace tq::diarizer
