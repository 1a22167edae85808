/*
 * Runs the meeting watcher against a fake accessibility tree and a hand-stepped clock, then checks
 * its events, broadcasts, shared state and log lines. A worker test builds a JSON tree of
 * processes and controls, gives it to the fixture, starts the worker and alternates between
 * editing the tree and advancing the clock. Timing carries the tests: idle passes are 3 s apart,
 * the first reconcile tick comes 3 s after detection, and later ticks are 1 s apart. Log text is
 * available only after the fixture has been stopped. The closing tests cover shared state,
 * settings and the status snapshot without a worker.
 */
#include "support/temp_dir.hpp"
#include "awareness/meeting_watcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "core/diagnostics.hpp"
#include "fakes/fake_accessibility.hpp"
#include "support/wav_bytes.hpp"
#include "util/fs.hpp"

namespace tq::meeting_watcher {
namespace {

using ::testing::ElementsAre;

constexpr int64_t kStart = 1'700'000'000'000;

// The microphone button's id is a parameter so that a test can replace the control with one of
// another id while its label stays the same. A null roster leaves the window with that button
// alone.
Json teams_app(const std::string& mic_id, const std::string& mic_label, Json roster = nullptr) {
  Json kids = Json::array();
  kids.push_back({{"id", mic_id}, {"role", "AXButton"}, {"title", mic_label}});
  if (!roster.is_null()) kids.push_back(roster);
  return {{"children", kids}};
}

// Wraps the names as static text rows under an outline titled "Attendees", the shape in which the
// roster tests expect the watcher to find participants.
Json outline(const std::vector<std::string>& names) {
  Json rows = Json::array();
  for (const auto& n : names) rows.push_back({{"role", "AXStaticText"}, {"value", n}});
  return {{"id", "roster"}, {"role", "AXOutline"}, {"title", "Attendees"}, {"children", rows}};
}

// The watcher on a fake tree and a stepped clock, with every way it reports captured.
struct Watch {
  std::shared_ptr<fakes::FakeAccessibility> fake = std::make_shared<fakes::FakeAccessibility>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::shared_ptr<WatcherShared> shared = std::make_shared<WatcherShared>();
  std::shared_ptr<Locked<std::vector<std::string>>> pending = std::make_shared<Locked<std::vector<std::string>>>();
  // Subscribes while the fixture is being built, before any worker exists, so the first broadcast
  // is not missed. It is initialised from shared, which therefore has to stay declared above it.
  Receiver<WatcherEvent> rx = shared->subscribe();
  tq::testing::TempDir logs;
  WorkerSlot slot;
  std::string log;

  explicit Watch(Json tree) {
    fake->set_tree(std::move(tree));
    // Sends diagnostics to this fixture's own temporary directory, so a test leaves nothing in the
    // real log location.
    diagnostics::reset_logs_dir_for_testing(logs.path());
    clock->gate();
    ::testing::internal::CaptureStderr();
  }
  ~Watch() {
    // The worker has to be finished before the log directory override is lifted and the members it
    // uses are destroyed.
    stop();
    diagnostics::reset_logs_dir_for_testing(std::nullopt);
  }
  WatcherEnv env() {
    WatcherEnv e;
    e.sink = sink;
    e.clock = clock;
    e.backend = fake;
    // The lambda holds its own shared pointer to the fake, so the process list stays usable for as
    // long as the environment is kept.
    e.list_processes = [f = fake] { return f->processes(); };
    return e;
  }
  void start() {
    // Hands the worker a reference to the same locked vector the test holds, which is how the
    // roster test sees names merged during a recording.
    meeting_watcher::start(env(), slot, shared, SharedRef<std::vector<std::string>>::over(pending));
  }
  // A failed ASSERT leaves only this helper: the test is marked as failed but carries on with its
  // next line.
  void run(int64_t ms) { ASSERT_TRUE(clock->run_for(ms)); }
  void ticks(int n) {
    // A step equals the 1000 ms reconcile interval, so n counts reconcile ticks once a meeting is
    // tracked. The first tick after detection takes 3 s and needs run(3000) instead.
    for (int i = 0; i < n; ++i) run(1000);
  }
  // Stops the thread and collects what it logged.
  void stop() {
    // Makes a second call harmless. The stderr capture opened by the constructor may be collected
    // only once, and the destructor calls stop() again after tests that already did.
    if (!slot.running()) return;
    slot.stop();
    log = ::testing::internal::GetCapturedStderr();
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& p : sink->payloads("watcher://status")) {
      // Folds a payload into state, then "/reason", then "@app", leaving out the null parts. An
      // adapter failure in Teams becomes "degraded/adapter_failed@teams", and a plain idle status
      // stays "idle".
      std::string s = p["state"].get<std::string>();
      if (!p["reason"].is_null()) s += "/" + p["reason"].get<std::string>();
      if (!p["app"].is_null()) s += "@" + p["app"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> meeting_events() const {
    std::vector<std::string> out;
    for (const auto& p : sink->payloads("watcher://meeting"))
      out.push_back(p["event"].get<std::string>() + "@" + p["app"].get<std::string>());
    return out;
  }
  std::vector<WatcherEvent> received() {
    std::vector<WatcherEvent> out;
    // Drains what is already queued without waiting. Events taken here are gone, so a later call
    // returns only newer ones.
    WatcherEvent ev;
    while (rx.recv_for(0, ev) == RecvStatus::value) out.push_back(ev);
    return out;
  }
  // How many lines of the log contain the text.
  int lines_with(const std::string& text) const {
    int n = 0;
    // Counts occurrences, moving one character past each hit, so a line that held the text twice
    // would count as two.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // The texts appear in the log in this order.
  bool in_order(const std::vector<std::string>& texts) const {
    size_t at = 0;
    for (const auto& t : texts) {
      at = log.find(t, at);
      if (at == std::string::npos) return false;
      // Continues behind the match, so a text listed twice must also occur twice in the log.
      at += t.size();
    }
    return true;
  }
};

Json teams_tree(const std::string& label = "Mute mic") {
  Json t = {{"trusted", true}, {"processes", Json::array({{{"pid", 10}, {"name", "MSTeams"}}})}};
  // The windows are keyed by process id written as a string, so "10" here has to match the pid 10
  // in the process list above.
  t["apps"]["10"] = teams_app("mic", label);
  return t;
}

TEST(WatcherLoop, TrustWaitsThenReportsOnce) {
  Json t = teams_tree();
  t["trusted"] = false;
  Watch w(t);
  w.start();
  // Several passes go by without permission, yet the status and the log line may appear only once.
  w.run(9000);
  EXPECT_THAT(w.statuses(), ElementsAre("degraded/no_permission"));
  EXPECT_FALSE(w.sink->payloads("watcher://status")[0]["trusted"].get<bool>());
  w.fake->set_trusted(true);
  w.run(3000);
  EXPECT_THAT(w.statuses(), ElementsAre("degraded/no_permission", "idle"));
  // Trust came back on the pass that saw it, which is not a probing pass.
  EXPECT_TRUE(w.meeting_events().empty());
  // The next pass, 3 s later, is the one that probes and finds Teams.
  w.run(3000);
  EXPECT_THAT(w.meeting_events(), ElementsAre("detected@teams"));
  w.stop();
  EXPECT_EQ(w.lines_with("[watcher] DEGRADED: accessibility permission not granted"), 1);
  EXPECT_TRUE(w.in_order({"[watcher] worker started (idle scan 3000ms, reconcile 1000ms)",
                          "[watcher] DEGRADED: accessibility permission not granted",
                          "[watcher] accessibility permission OK", "[watcher] meeting detected: Microsoft Teams (pid 10)",
                          "[watcher] worker stopped"}));
}

TEST(WatcherLoop, DetectsOnSecondPassAndReadsMuteEverySecond) {
  // The label names what a click would do, so "Unmute mic" means the microphone is muted now and
  // the readings below must say true.
  Watch w(teams_tree("Unmute mic"));
  w.start();
  // Lets the pass at time zero run without moving the clock. It reports idle but must not detect
  // the meeting yet.
  w.run(0);
  EXPECT_TRUE(w.meeting_events().empty());
  w.run(3000);
  EXPECT_THAT(w.meeting_events(), ElementsAre("detected@teams"));
  EXPECT_EQ(w.sink->payloads("watcher://meeting")[0]["t_ms"].get<int64_t>(), kStart + 3000);
  EXPECT_THAT(w.statuses(), ElementsAre("idle", "meeting@teams"));
  EXPECT_EQ(w.shared->meetings_detected.load(), 1u);
  EXPECT_EQ(w.shared->active_meeting(), MeetingApp::Teams);
  w.run(3000);  // the first reconcile tick, 3 s after detection
  w.ticks(2);
  auto mutes = w.sink->payloads("watcher://mute");
  // Readings come at 6000, 7000 and 8000 ms after the start: one from the 3 s run and two from the
  // single ticks.
  ASSERT_EQ(mutes.size(), 3u);
  EXPECT_EQ(json::dump(mutes[0]), R"({"muted":true,"confidence":0.95,"app":"teams","app_name":"Microsoft Teams","t_ms":1700000006000})");
  EXPECT_EQ(mutes[2]["t_ms"].get<int64_t>(), kStart + 8000);
  auto fresh = w.shared->fresh_mute(kStart + 8000);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->muted);
  auto got = w.received();
  // One MeetingStarted followed by the three mute readings. Subscribers get a reading on each of
  // these ticks even though the value never changed.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<events::MeetingStarted>(got[0]));
  EXPECT_TRUE(std::holds_alternative<events::Mute>(got[3]));
  w.fake->set_attr("mic", "title", "Mute mic");
  w.ticks(1);
  EXPECT_FALSE(w.sink->payloads("watcher://mute").back()["muted"].get<bool>());
  w.stop();
  // The log, unlike the event stream, records changes only: three muted readings give one line,
  // and the switch to unmuted gives one more.
  EXPECT_EQ(w.lines_with("Microsoft Teams: mic MUTED"), 1);
  EXPECT_EQ(w.lines_with("Microsoft Teams: mic unmuted"), 1);
}

TEST(WatcherLoop, TeamsWinsOverMeetAndZoomOnlyMattersWhileIdle) {
  Json t = teams_tree();
  t["processes"].push_back({{"pid", 30}, {"name", "chrome"}});
  // A second browser process with no window entry. Meet has to be found through pid 30 even though
  // another process has the same name.
  t["processes"].push_back({{"pid", 31}, {"name", "chrome"}});
  t["processes"].push_back({{"pid", 50}, {"name", "zoom"}});
  t["apps"]["30"] = {{"children", Json::array({{{"role", "AXButton"}, {"title", "Turn off microphone"}}})}};
  Watch w(t);
  w.start();
  w.run(3000);
  EXPECT_THAT(w.statuses(), ElementsAre("idle", "degraded/unsupported_app", "meeting@teams"));
  EXPECT_THAT(w.meeting_events(), ElementsAre("detected@teams"));
  // Zoom quitting while a meeting is tracked changes nothing.
  Json without_zoom = w.fake->tree();
  // Index 3 is Zoom: the list holds Teams, the two browser processes and Zoom, in that order.
  without_zoom["processes"].erase(3);
  w.fake->set_tree(without_zoom);
  w.run(3000);
  w.ticks(3);
  EXPECT_EQ(w.statuses().size(), 3u);
  // Teams goes away: the next idle probe finds Meet.
  Json only_meet = w.fake->tree();
  only_meet["processes"].erase(0);
  only_meet["apps"].erase("10");
  w.fake->set_tree(only_meet);
  // Three unreadable ticks are needed before the watcher looks for the control again. Finding
  // none, it ends the Teams meeting.
  w.ticks(3);
  EXPECT_THAT(w.meeting_events(), ElementsAre("detected@teams", "ended@teams"));
  // Back in idle the pace is 3 s again, and Meet must have been detected by the end of these two
  // runs.
  w.run(3000);
  w.run(3000);
  EXPECT_THAT(w.meeting_events(), ElementsAre("detected@teams", "ended@teams", "detected@meet_chrome"));
  w.stop();
  EXPECT_TRUE(w.in_order({"\"Zoom\" is running but not yet supported", "meeting detected: Microsoft Teams (pid 10)",
                          "meeting ended: Microsoft Teams", "meeting detected: Google Meet (pid 30)"}));
}

TEST(WatcherLoop, ZoomAloneReportsOnceAndClears) {
  // The name differs from the "zoom" used in the previous test, and both must be recognised as
  // Zoom.
  Json t = {{"trusted", true}, {"processes", Json::array({{{"pid", 50}, {"name", "zoom.us"}}})}};
  Watch w(t);
  w.start();
  w.run(9000);
  EXPECT_THAT(w.statuses(), ElementsAre("idle", "degraded/unsupported_app"));
  // A tree without a process list stands for Zoom having quit, which must bring the status back to
  // idle.
  w.fake->set_tree({{"trusted", true}});
  w.run(6000);
  EXPECT_THAT(w.statuses(), ElementsAre("idle", "degraded/unsupported_app", "idle"));
  // No meeting app behind the controls: nothing tracked, nothing sent.
  Json no_window = teams_tree();
  // The Teams process runs, but its window has no microphone button. A running process alone must
  // not count as a meeting, even after 12 s of passes.
  no_window["apps"]["10"] = {{"children", Json::array({{{"role", "AXButton"}, {"title", "Chat"}}})}};
  w.fake->set_tree(no_window);
  w.run(12000);
  EXPECT_EQ(w.statuses().size(), 3u);
  EXPECT_TRUE(w.meeting_events().empty());
}

TEST(WatcherLoop, UnreadableTicksRelocateThenTeamsEnds) {
  Watch w(teams_tree());
  w.start();
  w.run(3000);
  w.run(3000);  // tick 1 reads
  // A null title makes the label unreadable, while the control and its process remain in the tree.
  w.fake->set_attr("mic", "title", nullptr);
  w.ticks(2);  // two unreadable ticks: nothing
  EXPECT_THAT(w.statuses(), ElementsAre("idle", "meeting@teams"));
  // The third relocates onto a new control.
  Json moved = w.fake->tree();
  moved["apps"]["10"] = teams_app("mic2", "Mute mic");
  w.fake->set_tree(moved);
  w.ticks(1);
  // The second "meeting@teams" comes from the relocation. No new "detected" event goes with it, as
  // the meeting list below confirms.
  EXPECT_THAT(w.statuses(), ElementsAre("idle", "meeting@teams", "meeting@teams"));
  // Then the control vanishes for good while Teams keeps running under the same id.
  w.fake->set_attr("mic2", "title", nullptr);
  // Again two ticks are tolerated and the third searches the window. This time nothing is found,
  // so the meeting ends although the process is still listed.
  w.ticks(3);
  EXPECT_THAT(w.meeting_events(), ElementsAre("detected@teams", "ended@teams"));
  EXPECT_THAT(w.statuses(), ElementsAre("idle", "meeting@teams", "meeting@teams", "idle"));
  EXPECT_FALSE(w.shared->active_meeting());
  EXPECT_FALSE(w.shared->fresh_mute(w.clock->wall_ms()));
}

TEST(WatcherLoop, UnparseableLabelDegradesOncePerEpisode) {
  Watch w(teams_tree());
  w.start();
  w.run(3000);
  w.run(3000);
  // The title is readable but says neither mute nor unmute. That is a different failure from a
  // missing title: it degrades the watcher and does not end the meeting.
  w.fake->set_attr("mic", "title", "Microphone");
  w.ticks(3);
  // The last good reading was at 6000 ms and the clock is at 9000. At 3 s old it would still be
  // within the 5 s limit, so this shows that the reading was cleared and did not merely age out.
  EXPECT_FALSE(w.shared->fresh_mute(w.clock->wall_ms()));
  EXPECT_EQ(w.shared->degraded(), DegradedReason::AdapterFailed);
  w.fake->set_attr("mic", "title", "Mute mic");
  w.ticks(1);
  // One good label is enough to recover: the status returns to meeting and the degraded reason is
  // dropped. Three bad ticks gave only one degraded entry.
  EXPECT_THAT(w.statuses(), ElementsAre("idle", "meeting@teams", "degraded/adapter_failed@teams", "meeting@teams"));
  EXPECT_FALSE(w.shared->degraded());
  w.stop();
  EXPECT_EQ(w.lines_with("DEGRADED: Microsoft Teams mute label unparseable (app update?)"), 1);
}

Json meet_tree(const std::string& mic_id) {
  Json t = {{"trusted", true}, {"processes", Json::array({{{"pid", 30}, {"name", "chrome"}}})}};
  t["apps"]["30"] = {{"children", Json::array({{{"id", mic_id}, {"role", "AXButton"}, {"title", "Turn off microphone"}}})}};
  return t;
}

TEST(WatcherLoop, BackgroundMeetTabEndsAfter45TicksUnlessRecording) {
  for (bool recording : {false, true}) {
    // Each round gets its own fixture, so tick counts and log text from the first cannot leak into
    // the second.
    Watch w(meet_tree("mic"));
    w.shared->recording = recording;
    w.start();
    w.run(3000);
    w.run(3000);
    // For Meet a vanished control may just mean that the tab is in the background, so unlike Teams
    // the meeting is kept and marked degraded.
    w.fake->set_attr("mic", "title", nullptr);
    w.ticks(3);
    EXPECT_THAT(w.statuses(), ElementsAre("idle", "meeting@meet_chrome", "degraded/background_tab@meet_chrome"));
    EXPECT_FALSE(w.shared->fresh_mute(w.clock->wall_ms()));
    w.ticks(41);  // 44 unreadable ticks: 42 background ticks
    EXPECT_THAT(w.meeting_events(), ElementsAre("detected@meet_chrome"));
    // Relocation is tried on every third unreadable tick, so 45 ticks make 15 failures, and that
    // ends the meeting unless a recording is running.
    w.ticks(1);  // the 15th failed relocation
    if (!recording) {
      EXPECT_THAT(w.meeting_events(), ElementsAre("detected@meet_chrome", "ended@meet_chrome")) << recording;
      continue;
    }
    // Brings the total to 75 unreadable ticks, well past the limit of 45. While recording, the
    // meeting must survive them all.
    w.ticks(30);
    EXPECT_THAT(w.meeting_events(), ElementsAre("detected@meet_chrome"));
    // The page comes back: the next relocation finds it.
    w.fake->set_tree(meet_tree("mic2"));
    w.ticks(3);
    EXPECT_EQ(w.statuses().back(), "meeting@meet_chrome");
    w.stop();
    EXPECT_EQ(w.lines_with("DEGRADED: Google Meet, web AX vanished — Meet tab backgrounded?"), 1);
  }
}

TEST(WatcherLoop, RosterRepublishesOnChangeAndMergesWhileRecording) {
  Json t = teams_tree();
  // Covers three kinds of row: a plain name, a room that must land in the filtered list, and a
  // name whose ", Muted" suffix must be stripped.
  t["apps"]["10"] = teams_app("mic", "Mute mic", outline({"Ana Lima", "Board Room 4", "Bo Chen, Muted"}));
  Watch w(t);
  w.start();
  w.run(3000);
  w.run(3000);
  // Tick 1 was at 6000 ms, so tick 5 falls at 10000 ms, which is the time expected in the payload.
  w.ticks(4);  // tick 5 reads the roster
  auto rosters = w.sink->payloads("watcher://roster");
  ASSERT_EQ(rosters.size(), 1u);
  EXPECT_EQ(json::dump(rosters[0]),
            R"({"app":"teams","app_name":"Microsoft Teams","names":["Ana Lima","Bo Chen"],"filtered":["Board Room 4"],"t_ms":1700000010000})");
  EXPECT_TRUE(w.pending->value.empty());  // not recording yet
  w.ticks(5);  // unchanged: not published again
  EXPECT_EQ(w.sink->payloads("watcher://roster").size(), 1u);

  w.shared->recording = true;
  Json next = w.fake->tree();
  next["apps"]["10"] = teams_app("mic", "Mute mic", outline({"ana lima", "Bo Chen", "Cy Dee"}));
  w.fake->set_tree(next);
  w.ticks(5);
  EXPECT_EQ(w.sink->payloads("watcher://roster").size(), 2u);
  // Names are stored in the spelling first seen. The earlier "Ana Lima" was read before the
  // recording began, so "ana lima" is the first one to be merged.
  EXPECT_THAT(w.pending->value, ElementsAre("ana lima", "Bo Chen", "Cy Dee"));
  // Only the letter case changes: published again, merged as nothing new.
  next["apps"]["10"] = teams_app("mic", "Mute mic", outline({"Ana Lima", "Bo Chen", "Cy Dee"}));
  w.fake->set_tree(next);
  w.ticks(5);
  EXPECT_EQ(w.sink->payloads("watcher://roster").size(), 3u);
  EXPECT_THAT(w.pending->value, ElementsAre("ana lima", "Bo Chen", "Cy Dee"));
  // A roster of rooms only is never published.
  next["apps"]["10"] = teams_app("mic", "Mute mic", outline({"Board Room 4"}));
  w.fake->set_tree(next);
  w.ticks(5);
  EXPECT_EQ(w.sink->payloads("watcher://roster").size(), 3u);
  size_t roster_events = 0;
  for (const auto& ev : w.received()) roster_events += std::holds_alternative<events::Roster>(ev);
  // Broadcasts must match the published events: first roster, changed roster and changed letter
  // case, with nothing for the unchanged or the rooms-only one.
  EXPECT_EQ(roster_events, 3u);
  w.stop();
  EXPECT_EQ(w.lines_with("roster snapshot (Microsoft Teams): 2 name(s), 1 filtered"), 1);
}

TEST(WatcherLoop, RosterSearchBacksOff) {
  Watch w(teams_tree());
  w.start();
  w.run(3000);
  w.run(3000);  // tick 1
  std::vector<int> searched;
  // Taken after detection and tick 1, whose searches would otherwise be counted against tick 2.
  int before = w.fake->reads.load();
  for (int tick = 2; tick <= 140; ++tick) {
    w.ticks(1);
    // A tick that reads more than the mute label searched the whole window.
    int now = w.fake->reads.load();
    if (now - before > 3) searched.push_back(tick);
    before = now;
  }
  // With no roster found, the gap between searches doubles and then stops growing at 60 ticks: 5,
  // 10, 20, 40, and then 80 + 60 = 140 instead of 160.
  EXPECT_THAT(searched, ElementsAre(5, 10, 20, 40, 80, 140));
}

TEST(WatcherLoop, DisablingSendsNoEndAndKeepsTheApp) {
  Watch w(teams_tree());
  w.start();
  w.run(3000);
  w.run(3000);
  w.stop();
  EXPECT_THAT(w.meeting_events(), ElementsAre("detected@teams"));
  // Stopping the worker is not the end of the meeting, so the shared state still names Teams and
  // no "ended" event is sent.
  EXPECT_EQ(w.shared->active_meeting(), MeetingApp::Teams);
  EXPECT_EQ(w.lines_with("[watcher] worker stopped"), 1);
  // A second start while one runs is refused.
  w.start();
  ::testing::internal::CaptureStderr();
  // The earlier stop() used up the fixture's capture, so this refused start is read through a new
  // one. Another capture is opened at the end because the destructor's stop() will collect once
  // more.
  w.start();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[watcher] start skipped: already running"), std::string::npos);
  ::testing::internal::CaptureStderr();
}

TEST(WatcherShared, FreshnessAndSubscribers) {
  WatcherShared s;
  EXPECT_FALSE(s.fresh_mute(kStart));
  s.store_mute({static_cast<uint64_t>(kStart), 0.95f, true, MeetingApp::MeetChrome});
  EXPECT_TRUE(s.fresh_mute(kStart + 5000));
  // The limit is inclusive: a reading exactly 5000 ms old still counts, and one millisecond more
  // makes it stale.
  EXPECT_FALSE(s.fresh_mute(kStart + 5001));
  EXPECT_TRUE(s.fresh_mute(kStart - 100));  // a reading from the future is not old
  s.clear_mute();
  EXPECT_FALSE(s.fresh_mute(kStart));

  auto kept = s.subscribe();
  { auto dropped = s.subscribe(); }
  // One receiver has already gone out of scope here. Its absence must not keep the remaining one
  // from getting both events, in the order sent.
  s.broadcast(events::MeetingStarted{MeetingApp::Teams});
  s.broadcast(events::MeetingEnded{MeetingApp::Teams});
  WatcherEvent ev;
  EXPECT_EQ(kept.recv_for(0, ev), RecvStatus::value);
  EXPECT_EQ(kept.recv_for(0, ev), RecvStatus::value);
  EXPECT_TRUE(std::holds_alternative<events::MeetingEnded>(ev));
}

TEST(WatcherSettings, FileFormAndReads) {
  tq::testing::TempDir dir;
  // An empty base directory gives no path at all, so callers have to check the result before using
  // it.
  EXPECT_FALSE(settings_path(""));
  auto path = *settings_path(dir.path());
  EXPECT_EQ(path.filename(), "watcher.json");
  // A settings file that does not exist yet reads as disabled.
  EXPECT_FALSE(load_settings(path));
  save_settings(path, true);
  EXPECT_EQ(*fs::read_file(path), "{\n  \"enabled\": true\n}");
  EXPECT_TRUE(load_settings(path));
  // Only a single "enabled" key holding the boolean true turns the watcher on, and unknown keys
  // beside it are tolerated. A duplicate key, the string "true", cut-off text and a non-object all
  // read as false.
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {R"({"enabled": true, "other": 1})", true}, {R"({"enabled": false})", false},
      {R"({"enabled": true, "enabled": true})", false}, {R"({"other": true})", false},
      {R"({"enabled": "true"})", false}, {"{\"enabled\": tr", false}, {"[true]", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::write_file_atomic(path, c.text).ok());
    EXPECT_EQ(load_settings(path), c.want) << c.text;
  }
}

TEST(WatcherStatus, SnapshotKeysInOrder) {
  fakes::FakeAccessibility fake(Json{{"trusted", true}});
  WatcherShared s;
  // Compares the dumped text rather than parsed values, so the order of the keys and the explicit
  // nulls are part of the check.
  EXPECT_EQ(json::dump(status_snapshot(true, false, s, fake).to_json()),
            R"({"enabled":true,"trusted":true,"running":false,"meeting_app":null,"meeting_app_name":null,"degraded":null})");
  s.set_current_meeting(MeetingApp::MeetChrome);
  s.set_degraded(DegradedReason::BackgroundTab);
  EXPECT_EQ(json::dump(status_snapshot(false, true, s, fake).to_json()),
            R"({"enabled":false,"trusted":true,"running":true,"meeting_app":"meet_chrome","meeting_app_name":"Google Meet","degraded":"background_tab"})");
}

}  // namespace
}  // namespace tq::meeting_watcher
