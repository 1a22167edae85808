/*
 * Checks when the guard warns someone who talks while muted or leaves a noisy microphone open. The
 * first tests feed the decision core, the level analysis and the latency buckets directly with
 * chosen times and samples. The rest run the real worker loop on a growing WAV file: the fixture
 * appends 250 ms of audio, refreshes the mute reading and advances the clock by one tick. The
 * worker passes enough audio to a fake voice embedding, and alerts are read back from the
 * notifier, the event sink, the activation file and the captured log.
 */
#include "support/temp_dir.hpp"
#include "awareness/mute_guard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "core/diagnostics.hpp"
#include "fakes/fake_shell_ports.hpp"
#include "support/wav_bytes.hpp"
#include "util/fs.hpp"

namespace tq::mute_guard {
namespace {

using D = GuardDecision;

// One call to the core: the time in ms, the mute state, whether the owner is speaking, whether
// there is noise, and the decision expected in return.
struct Step {
  uint64_t now;
  uint8_t state;
  bool owner, noise;
  D want;
};

void run_steps(const char* name, GuardCore& core, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    // The core carries state from step to step, so one wrong decision can make later ones fail
    // too. The step index shows where it began.
    EXPECT_EQ(core.tick(s.now, s.state, s.owner, s.noise), s.want) << name << " step " << i;
  }
}

TEST(GuardCore, DecisionSequences) {
  // The edges are exact. Noise that restarts at 8000 is 9999 ms old at 17999 and fires at 18000. A
  // second noise alert after one at 10000 must wait until 130000. In the last case the clock goes
  // from 5000 back to 1000, where a plain unsigned subtraction would wrap to a huge duration and
  // raise an alert.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"one muted-talk alert per episode",
       {{1000, kMuted, false, false, D::Nothing}, {1250, kMuted, true, false, D::MutedTalk},
        {1500, kMuted, true, false, D::Nothing}, {40000, kMuted, true, false, D::Nothing}}},
      {"a new muted episode 29,999 ms after the alert stays quiet, at 30,000 it fires",
       {{0, kMuted, true, false, D::MutedTalk}, {100, kUnmuted, false, false, D::Nothing},
        {200, kMuted, true, false, D::Nothing}, {29999, kMuted, true, false, D::Nothing},
        {30000, kMuted, true, false, D::MutedTalk}}},
      {"an unknown stretch is no new episode and is reported once",
       {{0, kMuted, true, false, D::MutedTalk}, {100, kUnknown, true, false, D::MuteUnknown},
        {200, kUnknown, true, false, D::Nothing}, {40000, kMuted, true, false, D::Nothing},
        {40100, kUnknown, false, false, D::MuteUnknown}}},
      {"noise for 10,000 ms while unmuted, restarted by an owner tick and a quiet tick",
       {{0, kUnmuted, false, true, D::Nothing}, {5000, kUnmuted, true, true, D::Nothing},
        {6000, kUnmuted, false, true, D::Nothing}, {7000, kUnmuted, false, false, D::Nothing},
        {8000, kUnmuted, false, true, D::Nothing}, {17999, kUnmuted, false, true, D::Nothing},
        {18000, kUnmuted, false, true, D::UnmutedNoise}, {18250, kUnmuted, false, true, D::Nothing},
        {40000, kUnmuted, false, true, D::Nothing}}},
      {"a second noise alert needs a new unmuted episode and 120,000 ms",
       {{0, kUnmuted, false, true, D::Nothing}, {10000, kUnmuted, false, true, D::UnmutedNoise},
        {10100, kMuted, false, false, D::Nothing}, {10200, kUnmuted, false, true, D::Nothing},
        {129999, kUnmuted, false, true, D::Nothing}, {130000, kUnmuted, false, true, D::UnmutedNoise}}},
      {"time running backwards saturates",
       {{5000, kUnmuted, false, true, D::Nothing}, {1000, kUnmuted, false, true, D::Nothing}}},
  };
  for (const auto& c : cases) {
    // A new core per case, because the current episode and the times of earlier alerts would
    // otherwise hold back the next case's alerts.
    GuardCore core;
    run_steps(c.name, core, c.steps);
  }
  GuardCore snoozed;
  // Snoozing silences both kinds of alert, even after 19,900 ms of noise, but an unknown mute
  // state is still reported.
  snoozed.snoozed = true;
  run_steps("snoozed",
            snoozed, {{0, kMuted, true, false, D::Nothing}, {100, kUnmuted, false, true, D::Nothing},
                      {20000, kUnmuted, false, true, D::Nothing}, {20100, kUnknown, false, false, D::MuteUnknown}});
}

std::vector<float> frames_at(const std::vector<double>& dbfs) {
  std::vector<float> out;
  for (double db : dbfs) {
    // Converts decibels to amplitude: -20 dBFS gives 0.1. The sign alternates with constant size,
    // so the peak and the RMS of a frame are both that amplitude.
    float a = static_cast<float>(std::pow(10.0, db / 20.0));
    for (size_t i = 0; i < kFrame; ++i) out.push_back(i % 2 ? a : -a);
  }
  return out;
}

TEST(AnalyzeWindow, FrameLevels) {
  // The expected numbers are frames above about -42 dBFS, frames above about -50 dBFS, and frames
  // examined. For -41.9, -42.1, -49.9 and -50.1 that gives 1, 3 and 4. Of twelve frames only the
  // last ten count, nine loud and one quiet. With 1,599 samples there is not one full frame.
  struct Case {
    std::vector<float> samples;
    WindowStats want;
  } cases[] = {
      {frames_at({-41.9, -42.1, -49.9, -50.1}), {1, 3, 4}},
      {frames_at({-20, -20, -20, -20, -20, -20, -20, -20, -20, -20, -20, -60}), {9, 9, 10}},  // the last ten
      {std::vector<float>(1599, 0.5f), {0, 0, 0}},
      {std::vector<float>(3 * kFrame, 1e-9f), {0, 0, 3}},
      {std::vector<float>(kFrame, 2e-9f), {0, 0, 1}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(analyze_window(cases[i].samples), cases[i].want) << i;
}

TEST(LatencyBuckets, Edges) {
  // A bucket includes its lower bound: 999 is still "lt1s", 1000 is already "1_2s", and 5000 goes
  // to "gt5s".
  struct Case {
    uint64_t ms;
    const char* want;
  } cases[] = {{0, "lt1s"}, {999, "lt1s"}, {1000, "1_2s"}, {1999, "1_2s"}, {4999, "2_5s"}, {5000, "gt5s"}};
  for (const auto& c : cases) EXPECT_STREQ(latency_bucket(c.ms), c.want) << c.ms;
}

constexpr int64_t kStart = 1'700'000'000'000;

// The worker on a microphone file the test keeps appending to, one 250 ms tick at a time.
struct Guard {
  tq::testing::TempDir dir;
  std::filesystem::path wav = dir / "rec.wav";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  std::shared_ptr<meeting_watcher::WatcherShared> watcher = std::make_shared<meeting_watcher::WatcherShared>();
  SharedCore core = std::make_shared<Locked<GuardCore>>();
  StopFlagPtr stop = std::make_shared<StopFlag>();
  std::shared_ptr<fakes::FakeNotifier> notifier = std::make_shared<fakes::FakeNotifier>();
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  enum class Voice { owner, other, error } voice = Voice::owner;
  // Guards the list of checks, which the embedding callback fills on the worker's thread while the
  // test reads it from its own.
  std::mutex mu;
  std::vector<int64_t> checks;  // wall times of the owner checks
  std::optional<bool> mute;     // kept fresh before every tick; none: no reading
  std::thread th;
  std::string log;

  Guard() {
    // The activation file is written to this directory too, which is where fired() looks for it.
    diagnostics::reset_logs_dir_for_testing(dir.path());
    tq::testing::write_bytes(wav, tq::testing::canonical_wav({}));
    clock->gate();
    watcher->set_current_meeting(meeting_watcher::MeetingApp::Teams);
    WorkerParams p;
    p.mic_wav = wav;
    // Together with the callback's answers this fixes the similarity: the same vector gives a
    // cosine of 1, the perpendicular one gives 0, and the owner bar of 0.45 lies between them.
    p.owner_embedding = {1.0f, 0.0f};
    p.watcher = watcher;
    p.core = core;
    p.stop = stop;
    // Captures the fixture itself, so the worker must be joined before the members go away. The
    // destructor does that through finish().
    p.embed = [this](std::span<const float>) -> Result<std::vector<float>> {
      std::lock_guard lk(mu);
      checks.push_back(clock->wall_ms());
      if (voice == Voice::error) return make_error("model not loaded");
      return voice == Voice::owner ? std::vector<float>{1.0f, 0.0f} : std::vector<float>{0.0f, 1.0f};
    };
    p.notifier = notifier;
    p.sink = sink;
    p.clock = clock;
    ::testing::internal::CaptureStderr();
    // The loop gets a copy of the parameters, since the local p is gone once the constructor
    // returns.
    th = std::thread([p] { worker_loop(p); });
    EXPECT_TRUE(clock->run_for(0));
  }
  ~Guard() {
    finish();
    diagnostics::reset_logs_dir_for_testing(std::nullopt);
  }
  void finish() {
    // Tests call finish() early to read the log and the destructor calls it again, so the second
    // call must neither join nor collect stderr twice.
    if (!th.joinable()) return;
    stop->request_stop();
    th.join();
    log = ::testing::internal::GetCapturedStderr();
  }
  // One tick with 250 ms of audio at this level (none: silence).
  void tick(std::optional<double> dbfs) {
    // 4000 samples are 250 ms at 16 kHz, so the audio grows at the same pace as the clock.
    std::vector<int16_t> s(4000, 0);
    if (dbfs) {
      int16_t a = static_cast<int16_t>(std::pow(10.0, *dbfs / 20.0) * 32767);
      for (size_t i = 0; i < s.size(); ++i) s[i] = i % 2 ? a : static_cast<int16_t>(-a);
    }
    // Audio and mute reading have to be in place before the clock moves, because moving it is what
    // makes the worker take its tick.
    tq::testing::append_bytes(wav, tq::testing::pcm16(s));
    if (mute) watcher->store_mute({static_cast<uint64_t>(clock->wall_ms()), 0.95f, *mute, meeting_watcher::MeetingApp::Teams});
    ASSERT_TRUE(clock->run_for(kTickMs));
  }
  void ticks(int n, std::optional<double> dbfs) {
    for (int i = 0; i < n; ++i) tick(dbfs);
  }
  std::vector<std::string> alerts() const {
    std::vector<std::string> out;
    for (const auto& a : sink->payloads("muteguard://alert")) out.push_back(a["kind"].get<std::string>());
    return out;
  }
  std::vector<std::string> fired() const {
    std::vector<std::string> out;
    auto text = fs::read_file(dir / "activation.jsonl");
    // No file means that nothing has fired yet, so the result is empty and not an error.
    if (!text.ok()) return out;
    size_t at = 0;
    while ((at = text->find("\"detail\":\"", at)) != std::string::npos) {
      // Skips the ten characters of the key and its opening quote. The value then runs to the next
      // quote, so this suits only details without escaped quotes.
      at += 10;
      out.push_back(text->substr(at, text->find('"', at) - at));
    }
    return out;
  }
  int lines_with(const std::string& t) const {
    int n = 0;
    for (size_t at = log.find(t); at != std::string::npos; at = log.find(t, at + 1)) ++n;
    return n;
  }
};

TEST(GuardWorker, MutedTalkAlertsOncePerEpisodeWithSpacing) {
  Guard g;
  g.mute = true;
  g.ticks(3, -20);  // under 16,000 samples: no voice yet
  EXPECT_TRUE(g.alerts().empty());
  // The fourth tick completes 16,000 samples, the first second of audio, so the alert carries the
  // time kStart + 1000.
  g.tick(-20);
  EXPECT_THAT(g.alerts(), ::testing::ElementsAre("muted_talk"));
  ASSERT_EQ(g.notifier->shown().size(), 1u);
  EXPECT_EQ(g.notifier->shown()[0],
            std::make_pair(std::string("You're on mute"), std::string("You're talking, but Microsoft Teams has you muted.")));
  auto alert = g.sink->payloads("muteguard://alert")[0];
  EXPECT_EQ(json::dump(alert), fmt::format(R"({{"kind":"muted_talk","app_name":"Microsoft Teams","t_ms":{}}})", kStart + 1000));
  g.ticks(20, -20);  // talking on in the same episode
  EXPECT_EQ(g.alerts().size(), 1u);
  // Unmute, mute again and keep talking: the second alert waits for 30 s after the first.
  g.mute = false;
  g.tick(-20);
  g.mute = true;
  while (g.clock->wall_ms() < kStart + 1000 + 30000 - kTickMs) g.tick(-20);
  // The loop stops one tick short, at 30,750 ms after the start. The first alert was at 1000, so
  // only the next tick, at 31,000, reaches the 30 s spacing.
  EXPECT_EQ(g.alerts().size(), 1u);
  g.tick(-20);
  EXPECT_EQ(g.alerts().size(), 2u);
  g.finish();
  // The second latency is long because the owner was already talking in the new episode while the
  // spacing held the alert back.
  EXPECT_THAT(g.fired(), ::testing::ElementsAre("kind=muted_talk latency=lt1s", "kind=muted_talk latency=gt5s"));
  EXPECT_EQ(g.lines_with("[mute-guard] ALERT muted_talk (0ms from onset): You're talking, but Microsoft Teams has you muted."), 1);
  EXPECT_EQ(g.lines_with("[mute-guard] worker started (tick 250ms, owner bar 0.45)"), 1);
}

TEST(GuardWorker, OwnerCheckCadenceAndNoise) {
  Guard g;
  g.mute = false;
  g.ticks(4, -20);  // voice from the 4th tick: checks every 3 s while it is the owner
  g.ticks(24, -20);
  {
    // The lock is limited to this block. Held during ticks, it would block the worker in the
    // embedding callback and the clock step could not complete.
    std::lock_guard lk(g.mu);
    ASSERT_GE(g.checks.size(), 3u);
    EXPECT_EQ(g.checks[1] - g.checks[0], 3000);
    EXPECT_EQ(g.checks[2] - g.checks[1], 3000);
    g.checks.clear();
  }
  EXPECT_TRUE(g.alerts().empty());
  // Someone else talks near the microphone: checks every 2 s, and it counts as noise.
  g.voice = Guard::Voice::other;
  // 56 ticks are 14 s. Up to 3 s pass before the next check stops naming the owner, and the noise
  // must then last 10 s before the alert.
  g.ticks(56, -20);
  {
    std::lock_guard lk(g.mu);
    ASSERT_GE(g.checks.size(), 3u);
    EXPECT_EQ(g.checks[2] - g.checks[1], 2000);
  }
  EXPECT_THAT(g.alerts(), ::testing::ElementsAre("unmuted_noise"));
  EXPECT_EQ(g.notifier->shown().back().first, "You're unmuted");
  g.finish();
  EXPECT_THAT(g.fired(), ::testing::ElementsAre("kind=unmuted_noise latency=lt1s"));
  EXPECT_GE(g.lines_with("owner check: cos=1.0000 -> OWNER (0ms)"), 3);
  EXPECT_GE(g.lines_with("owner check: cos=0.0000 -> not owner (0ms)"), 3);
  EXPECT_EQ(g.lines_with("worker stopped ("), 1);
  EXPECT_EQ(g.lines_with("owner checks, embed avg 0ms max 0ms)"), 1);
}

TEST(GuardWorker, UnknownOnceEmbedErrorsAndNewMeetingReset) {
  Guard g;
  // The mute value is left unset, so tick() stores no reading and the state stays unknown. The
  // failing embedding is tested alongside and may only leave a log line.
  g.voice = Guard::Voice::error;
  g.ticks(8, -20);  // no reading: unknown, reported once
  auto statuses = g.sink->payloads("muteguard://status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(json::dump(statuses[0]), R"({"armed":true,"reason":"mute_unknown","snoozed":false,"not_me_count":0})");
  {
    std::lock_guard lk(g.core->mu);
    // Puts the shared core into a state that the reset must visibly undo, as the second status
    // payload then shows.
    g.core->value.snoozed = true;
    g.core->value.not_me_count = 2;
  }
  // The rise of this counter is what tells the worker that a new meeting has begun.
  g.watcher->meetings_detected.fetch_add(1);
  g.tick(-20);
  statuses = g.sink->payloads("muteguard://status");
  ASSERT_EQ(statuses.size(), 3u);  // the reset, then unknown again in the fresh core
  EXPECT_EQ(json::dump(statuses[1]), R"({"armed":true,"reason":null,"snoozed":false,"not_me_count":0})");
  EXPECT_EQ(statuses[2]["reason"], "mute_unknown");
  g.finish();
  EXPECT_EQ(g.lines_with("new meeting detected — snooze/misfire state reset"), 1);
  EXPECT_EQ(g.lines_with("mute state unknown — standing down for now"), 2);
  EXPECT_GE(g.lines_with("embed failed (fail-quiet): model not loaded"), 1);
}

TEST(GuardWorker, AlertDroppedWhenTheStateChangesAtFireTime) {
  Guard g;
  g.mute = true;
  // Leaves the audio one tick short of the 16,000 samples, so the decision falls on the tick run
  // below while the core is held.
  g.ticks(3, -20);
  // Hold the core while the next tick decides, and unmute meanwhile.
  std::unique_lock<std::mutex> held(g.core->mu);
  std::vector<int16_t> loud(4000, 3277);
  tq::testing::append_bytes(g.wav, tq::testing::pcm16(loud));
  g.watcher->store_mute({static_cast<uint64_t>(g.clock->wall_ms()), 0.95f, true, meeting_watcher::MeetingApp::Teams});
  // The clock step waits for the worker, which is blocked on the held core. It needs a thread of
  // its own so that the test can go on and change the mute state.
  std::thread runner([&] { g.clock->run_for(kTickMs); });
  // Real time, not clock time: it gives the worker a chance to read the muted state and reach the
  // lock before the reading is replaced.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g.watcher->store_mute({static_cast<uint64_t>(g.clock->wall_ms()), 0.95f, false, meeting_watcher::MeetingApp::Teams});
  held.unlock();
  runner.join();
  EXPECT_TRUE(g.alerts().empty());
  EXPECT_TRUE(g.notifier->shown().empty());
  // The core counts it as fired: talking on in that episode stays quiet.
  g.mute = true;
  g.ticks(4, -20);
  EXPECT_TRUE(g.alerts().empty());
  g.finish();
  EXPECT_EQ(g.lines_with("[mute-guard] muted_talk suppressed: mute state changed at fire time"), 1);
}

TEST(GuardWorker, NotificationFailureStillAlerts) {
  Guard g;
  g.notifier->fail_with("no notification server");
  g.mute = true;
  g.ticks(4, -20);
  // The in-app alert does not depend on the system notification, so the event is still sent when
  // the notifier fails.
  EXPECT_THAT(g.alerts(), ::testing::ElementsAre("muted_talk"));
  g.finish();
  EXPECT_EQ(g.lines_with("notification failed (in-app banner only): no notification server"), 1);
  // Four ticks yield a single owner check, because the first three have too little audio.
  EXPECT_EQ(g.lines_with("worker stopped (1 owner checks"), 1);
}

}  // namespace
}  // namespace tq::mute_guard
