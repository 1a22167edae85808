#include "audio/sys_audio_health.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace tq {
namespace {

using sys_audio_health::LivenessVerdict;
using sys_audio_health::SysLivenessWatchdog;
using V = LivenessVerdict;

constexpr float kSound = -30.0f;
constexpr float kSilent = -120.0f;

// Ticks every 10 s: the system heard once at t = 0, then silent from t = 10 s; the
// microphone at `mic` throughout. Answers the verdicts that were not none, keyed by
// seconds of silence.
std::map<uint64_t, V> silent_run(float mic, uint64_t until_s, SysLivenessWatchdog& w) {
  std::map<uint64_t, V> got;
  EXPECT_EQ(w.tick(0, kSound, mic), V::none());
  for (uint64_t s = 10; s <= until_s; s += 10) {
    auto v = w.tick(s * 1000, kSilent, mic);
    if (v != V::none()) got[s - 10] = v;
  }
  return got;
}

TEST(SysLivenessWatchdog, CorroboratedSilenceRestartsThreeTimesThenDeadOnce) {
  SysLivenessWatchdog w;
  auto got = silent_run(-30.0f, 400, w);
  std::map<uint64_t, V> want{{30, V::restarting(1, 30000)},
                             {50, V::restarting(2, 50000)},  // 40 s is under the spacing
                             {70, V::restarting(3, 70000)},
                             {90, V::dead(3, 90000)}};
  EXPECT_EQ(got, want);
  EXPECT_STREQ(want[30].state_name(), "restarting");
  EXPECT_STREQ(want[90].state_name(), "dead");
  EXPECT_EQ(V::none().state_name(), nullptr);
}

TEST(SysLivenessWatchdog, UncorroboratedSilenceIsJudgedPatiently) {
  SysLivenessWatchdog w;
  // The microphone silent since before the system went silent.
  auto got = silent_run(-95.0f, 600, w);
  std::map<uint64_t, V> want{{90, V::restarting(1, 90000)},
                             {110, V::restarting(2, 110000)},
                             {130, V::restarting(3, 130000)},
                             {240, V::dead(3, 240000)}};
  EXPECT_EQ(got, want);
}

TEST(SysLivenessWatchdog, NoVerdictWithoutGrounds) {
  {
    // A quiet but present microphone: neither corroborated nor uncorroborated.
    SysLivenessWatchdog w;
    EXPECT_TRUE(silent_run(-70.0f, 600, w).empty());
  }
  {
    // A far side never heard: never judged, however long.
    SysLivenessWatchdog w;
    for (uint64_t s = 0; s <= 1000; s += 10) ASSERT_EQ(w.tick(s * 1000, kSilent, -30.0f), V::none());
    EXPECT_FALSE(w.sys_seen_alive);
  }
  {
    // Present but below "alive" does not count as heard; -70 is not silence either.
    SysLivenessWatchdog w;
    EXPECT_EQ(w.tick(0, -70.0f, -30.0f), V::none());
    for (uint64_t s = 10; s <= 300; s += 10) ASSERT_EQ(w.tick(s * 1000, kSilent, -30.0f), V::none());
  }
}

TEST(SysLivenessWatchdog, UserRetryAllowsOneMoreRestartThenDeadAgain) {
  SysLivenessWatchdog w;
  silent_run(-30.0f, 150, w);
  ASSERT_TRUE(w.dead_reported);
  w.grant_retry();
  EXPECT_EQ(w.max_attempts, 4);
  EXPECT_EQ(w.tick(170'000, kSilent, -30.0f), V::restarting(4, 160000));
  EXPECT_EQ(w.tick(180'000, kSilent, -30.0f), V::dead(4, 170000));
  EXPECT_EQ(w.tick(190'000, kSilent, -30.0f), V::none());
  // The retry count saturates.
  w.max_attempts = 255;
  w.grant_retry();
  EXPECT_EQ(w.max_attempts, 255);
}

TEST(SysLivenessWatchdog, RecoveryReportsOnlyAfterAnIntervention) {
  SysLivenessWatchdog w;
  auto got = silent_run(-30.0f, 60, w);  // restarts at 30 and 50 s of silence
  ASSERT_EQ(got.size(), 2u);
  // Sound returns at t = 70 s: the stretch began at t = 10 s.
  EXPECT_EQ(w.tick(70'000, kSound, -30.0f), V::recovered(60000));
  EXPECT_EQ(w.attempts, 0);
  EXPECT_EQ(w.max_attempts, 3);
  // A later silence starts again from attempt 1.
  for (uint64_t s = 80; s < 110; s += 10) ASSERT_EQ(w.tick(s * 1000, kSilent, -30.0f), V::none());
  EXPECT_EQ(w.tick(110'000, kSilent, -30.0f), V::restarting(1, 30000));
  // A not-a-number level counts as sound.
  EXPECT_EQ(w.tick(120'000, std::numeric_limits<float>::quiet_NaN(), -30.0f), V::recovered(40000));

  // Sound back in a stretch without any restart: nothing to report.
  SysLivenessWatchdog q;
  silent_run(-30.0f, 20, q);
  EXPECT_EQ(q.tick(30'000, kSound, -30.0f), V::none());
}

}  // namespace
}  // namespace tq
