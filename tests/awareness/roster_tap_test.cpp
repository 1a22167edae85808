/*
 * Checks how attendance rows are built from the meeting watcher's events. The first tests apply
 * rosters, meeting starts and ends, and other events straight to the state: a name that appears
 * opens a row, one missing from the next valid roster closes it, and finalizing closes the rest.
 * The last test runs the consumer thread and sends it the same kinds of events through the
 * watcher's broadcast. Whether a recording is running decides if rosters count and if a meeting
 * end closes the rows.
 */
#include "awareness/roster_tap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "util/worker.hpp"

namespace tq::roster_tap {
namespace {

using meeting_watcher::MeetingApp;
using meeting_watcher::WatcherEvent;
namespace ev = meeting_watcher::events;

constexpr MeetingApp T = MeetingApp::Teams, M = MeetingApp::MeetChrome;

WatcherEvent roster(std::vector<std::string> names, uint64_t t, MeetingApp app = T) {
  return ev::Roster{std::move(names), t, app};
}

// An event with the context in which it is applied. A roster carries its own time, while now
// supplies the closing time when a meeting ends outside a recording, such as 25 in the table
// below.
struct Fed {
  WatcherEvent event;
  bool recording = true;
  uint64_t now = 0;
};

TEST(RosterTapState, EventSequencesGiveRows) {
  // In the resume case, Bo Chen is missing from the roster at 50 but still runs to 60. The meeting
  // end cleared the last snapshot, so there is nothing to compare with and no departure is seen.
  // The case where a person returns shows that the new row takes the app of the new roster.
  struct Case {
    const char* name;
    std::vector<Fed> events;
    std::optional<uint64_t> finalize_at;
    std::vector<AttendanceRow> want;
  } cases[] = {
      {"departures close, stayers run to the end",
       {{roster({"Ana Lima", "Bo Chen"}, 10)}, {roster({"Bo Chen", "Cy Dee"}, 20)}},
       30,
       {{"Ana Lima", T, 10, 20}, {"Bo Chen", T, 10, 30}, {"Cy Dee", T, 20, 30}}},
      {"one leaves, another joins", {{roster({"Ana Lima"}, 10)}, {roster({"Bo Chen"}, 20)}}, std::nullopt,
       {{"Ana Lima", T, 10, 20}, {"Bo Chen", T, 20, std::nullopt}}},
      {"a return opens a second row",
       {{roster({"Ana Lima"}, 10)}, {roster({"Bo Chen"}, 20)}, {roster({"Ana Lima"}, 30, M)}},
       40,
       {{"Ana Lima", T, 10, 20}, {"Bo Chen", T, 20, 30}, {"Ana Lima", M, 30, 40}}},
      {"case and spacing are one person, reordering changes nothing",
       {{roster({"Pat Example", "Bo Chen"}, 10)}, {roster({"bo chen", "pat  example"}, 20)}},
       std::nullopt,
       {{"Pat Example", T, 10, std::nullopt}, {"Bo Chen", T, 10, std::nullopt}}},
      {"outside a recording rosters are ignored and an end finalises",
       {{roster({"Ana Lima"}, 10)}, {roster({"Bo Chen"}, 20), false}, {ev::MeetingEnded{T}, false, 25}},
       std::nullopt,
       {{"Ana Lima", T, 10, 25}}},
      {"an end during a recording keeps rows open; people still there continue",
       {{roster({"Ana Lima", "Bo Chen"}, 10)}, {ev::MeetingEnded{T}}, {ev::MeetingStarted{T}},
        {roster({"Ana Lima"}, 50)}},
       60,
       {{"Ana Lima", T, 10, 60}, {"Bo Chen", T, 10, 60}}},
      {"implausible-only and empty snapshots change nothing",
       {{roster({"Ana Lima"}, 10)}, {roster({"Mute", "12345"}, 20)}, {roster({}, 30)}, {roster({"Ana Lima"}, 40)}},
       std::nullopt,
       {{"Ana Lima", T, 10, std::nullopt}}},
      {"mute and degraded events change nothing",
       {{roster({"Ana Lima"}, 10)}, {ev::Mute{}}, {ev::Degraded{meeting_watcher::DegradedReason::BackgroundTab}}},
       std::nullopt,
       {{"Ana Lima", T, 10, std::nullopt}}},
  };
  for (const auto& c : cases) {
    RosterTapState s;
    for (const auto& f : c.events) s.apply_event(f.event, f.recording, f.now);
    // Without a finalize time the open rows keep an empty leaving time, which the expected rows
    // state as nullopt.
    if (c.finalize_at) s.finalize(*c.finalize_at);
    EXPECT_EQ(s.rows, c.want) << c.name;
  }
}

TEST(RosterTapState, FinalizeTwiceKeepsFirstTimesAndLogs) {
  RosterTapState s;
  ::testing::internal::CaptureStderr();
  s.apply_roster_snapshot(T, {"Ana Lima", "Mute"}, 10);
  // Only an implausible name is left, so the snapshot is ignored. Taken at face value, it would
  // have closed Ana Lima's row at 15.
  s.apply_roster_snapshot(T, {"Mute"}, 15);
  s.apply_event(ev::MeetingEnded{T}, true, 0);
  s.apply_event(ev::Degraded{meeting_watcher::DegradedReason::NoPermission}, true, 0);
  std::string log = ::testing::internal::GetCapturedStderr();
  // The meeting end cleared the snapshot although the row itself is still open.
  EXPECT_THAT(s.last_snapshot, ::testing::IsEmpty());
  s.finalize(20);
  s.finalize(30);
  ASSERT_EQ(s.rows.size(), 1u);
  // The first call closed the row at 20 and emptied the open list, so the second call, with 30,
  // finds nothing to change.
  EXPECT_EQ(s.rows[0].left_ms, 20u);
  EXPECT_TRUE(s.open.empty());
  EXPECT_NE(log.find("[roster-tap] defense-in-depth rejected AX name \"Mute\" (already past adapter sanitizer — investigate)"),
            std::string::npos);
  EXPECT_NE(log.find("[roster-tap] ignoring roster snapshot with no plausible names"), std::string::npos);
  EXPECT_NE(log.find("[roster-tap] meeting-ended during recording: windows stay open (audio_stop finalizes); snapshot "
                     "cleared for clean resume"),
            std::string::npos);
  EXPECT_NE(log.find("[roster-tap] watcher degraded: no_permission — AX roster stalled, vision fallback continues"),
            std::string::npos);
  s.reset();
  EXPECT_TRUE(s.rows.empty());
}

TEST(RosterTapWorker, AppliesBroadcastsWhileRecordingAndStops) {
  auto watcher = std::make_shared<meeting_watcher::WatcherShared>();
  auto state = std::make_shared<Locked<RosterTapState>>();
  auto clock = std::make_shared<ManualClock>();
  WorkerSlot slot;
  ::testing::internal::CaptureStderr();
  // The thread uses the test's locals by reference, so the slot has to be stopped before they go
  // out of scope.
  slot.start("tarnquill-roster-tap", [&](StopFlagPtr stop) {
    worker_loop(watcher, SharedRef<RosterTapState>::over(state), std::move(stop), clock);
  });
  auto rows = [&] {
    // Copies the rows under the lock, because the consumer may be changing them at the same
    // moment.
    std::lock_guard lk(state->mu);
    return state->value.rows;
  };
  // Until the consumer has subscribed, broadcasts reach nobody: repeat the first one.
  watcher->recording = true;
  // Waits at most about 3 s in 10 ms steps. Repeating the same roster is harmless, since an
  // unchanged name does not open a second row.
  for (int i = 0; i < 300 && rows().empty(); ++i) {
    watcher->broadcast(roster({"Ana Lima"}, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  watcher->recording = false;
  watcher->broadcast(roster({"Bo Chen"}, 20));  // not recording: ignored
  watcher->broadcast(ev::MeetingEnded{T});      // outside a recording: closes the rows
  for (int i = 0; i < 300 && !rows().at(0).left_ms; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Stopping comes before the log is collected, so that the "consumer stopped" line is in it.
  slot.stop();
  std::string log = ::testing::internal::GetCapturedStderr();
  auto got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "Ana Lima");
  // The test never moves the manual clock, so the leaving time can be compared exactly.
  EXPECT_EQ(got[0].left_ms, static_cast<uint64_t>(clock->wall_ms()));
  EXPECT_NE(log.find("[roster-tap] consumer started"), std::string::npos);
  EXPECT_NE(log.find("[roster-tap] consumer stopped"), std::string::npos);
}

}  // namespace
}  // namespace tq::roster_tap
