#pragma once
// A written track read back as 16-bit samples, for checking what a capture wrote.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "tracks/transcriber_wav.hpp"

namespace tq::testing {

// Nothing (and a failed expectation) when the file does not read as a track.
inline std::vector<int16_t> track_i16(const std::filesystem::path& p) {
  auto f = transcriber::read_wav_as_f32(p);
  EXPECT_TRUE(f) << (f ? "" : f.error().chain());
  std::vector<int16_t> out;
  if (f)
    for (float x : *f) out.push_back(static_cast<int16_t>(std::lround(x * 32768.0f)));
  return out;
}

}  // namespace tq::testing
