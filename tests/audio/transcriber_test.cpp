#include "audio/transcriber.hpp"

#include <gtest/gtest.h>

namespace tq::transcriber {
namespace {

TEST(TrackLabels, ExactlyTheFourFixedLabels) {
  for (auto l : {"You", "Others", "You (echo?)", "Unverified speaker"}) EXPECT_TRUE(is_track_label(l)) << l;
  for (auto l : {"you", "Speaker 1", "", "You ", "others", "Alice"}) EXPECT_FALSE(is_track_label(l)) << l;
}

}  // namespace
}  // namespace tq::transcriber
