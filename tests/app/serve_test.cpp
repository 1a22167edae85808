// The storage, orphan, journal and network-meter commands end to end, through the
// loopback transport of the real executable.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <functional>

#include "app_fixture.hpp"
#include "ipc_client.hpp"
#include "core/session.hpp"
#include "util/random.hpp"

namespace tq::test {
namespace {

// Runs the real executable with `--serve` in a home of its own and checks its commands by their
// JSON answers and by the files they leave behind. Constructing a `Served` fills the folders,
// starts the process, parses the serving line from its output and connects the client, in that
// order. A test then uses `value` where a command should succeed and `call` where it needs the
// whole answer with `ok` and `error`. No process or folder is shared between tests, but the steps
// within a test build on each other.
struct Served : IpcClient {
  // Declared before `proc`, so it is constructed first and destroyed after it.
  TempHome home;
  Process proc;
  ServingLine line;

  // `prepare` fills the fresh folders before the process starts.
  explicit Served(const std::function<void(const TempHome&)>& prepare = {}) {
    // The default argument is an empty function, and calling one throws `std::bad_function_call`.
    if (prepare) prepare(home);
    // The checks here are non-fatal because gtest's `ASSERT` macros do not compile in a
    // constructor. After a failed start, construction still runs to its end.
    EXPECT_TRUE(proc.start({"--serve"}));
    auto l = parse_serving(proc.read_line());
    EXPECT_TRUE(l);
    if (l) line = *l;
    connect(line);
  }

};

// `start` is in seconds and the meeting ends 1800 s (30 minutes) later. Unset fields are present
// as an empty string or null, so a test can compare a stored meeting with this whole object.
Json meeting(const std::string& id, int64_t start, const std::string& title) {
  return Json{{"id", id},       {"title", title},    {"started_at", start}, {"ended_at", start + 1800},
              {"transcript", "t"}, {"raw_notes", "r"}, {"enhanced_notes", ""}, {"linked_event_id", nullptr}};
}

TEST(Serve, MeetingsSaveListGetAndDelete) {
  Served s;
  Json a = meeting("m-a", 1'700'000'000, "Alpha");
  Json b = meeting("m-b", 1'700'100'000, "Beta");
  EXPECT_EQ(s.value("list_meetings"), Json::array());
  EXPECT_EQ(s.value("save_meeting", {{"meeting", a}}), a);
  EXPECT_EQ(s.value("save_meeting", {{"meeting", b}}), b);
  a["title"] = "Alpha, edited";
  EXPECT_EQ(s.value("save_meeting", {{"meeting", a}}), a) << "a second save overwrites";
  Json list = s.value("list_meetings");
  ASSERT_EQ(list.size(), 2u);
  // `m-a` was saved last but starts 100,000 s earlier, so the order does not come from the order
  // of saving.
  EXPECT_EQ(list[0]["id"], "m-b") << "newest first";
  EXPECT_EQ(list[1]["title"], "Alpha, edited");
  // Comparing the dumped text also catches a change in key order or in how a number is written.
  EXPECT_EQ(list[0].dump(), b.dump()) << "every field, in key order";
  EXPECT_EQ(s.value("get_meeting", {{"id", "m-a"}}), a);
  EXPECT_EQ(s.value("get_meeting", {{"id", "nope"}}), nullptr);

  // Both slides carry a foreign `meeting_id`, so the read below shows which id wins: the one in
  // the slide or the one in the argument.
  EXPECT_EQ(s.value("save_slides", {{"meetingId", "m-a"},
                                    {"slides", Json::parse(R"([{"meeting_id":"other","t_ms":5,"text":"one"},
                                                               {"meeting_id":"other","t_ms":9,"text":"two"}])")}}),
            nullptr);
  Json slides = s.value("get_slides", {{"meetingId", "m-a"}});
  ASSERT_EQ(slides.size(), 2u);
  EXPECT_EQ(slides[0]["meeting_id"], "m-a") << "stored under the argument's id";
  EXPECT_EQ(s.value("get_slides", {{"meetingId", "m-b"}}), Json::array());
  EXPECT_EQ(s.value("save_vision_summary", {{"meetingId", "m-a"}}), false) << "nothing staged yet";

  EXPECT_EQ(s.value("delete_meeting", {{"id", "m-a"}}), nullptr);
  EXPECT_EQ(s.value("delete_meeting", {{"id", "m-a"}}), nullptr) << "an unknown id is no error";
  EXPECT_EQ(s.value("get_meeting", {{"id", "m-a"}}), nullptr);
  // Deleting the meeting removed its slides too; the answer is an empty list, the same as for a
  // meeting that never had slides.
  EXPECT_EQ(s.value("get_slides", {{"meetingId", "m-a"}}), Json::array());
  EXPECT_EQ(s.value("list_meetings").size(), 1u);

  // Decoding errors come back before any body runs.
  Json bad = s.call("get_meeting", Json::object());
  EXPECT_EQ(bad, (Json{{"ok", false}, {"error", "invalid args `id` for command `get_meeting`: missing required key `id`"}}));
  // The `meeting` argument is there but holds only `id`, so the refusal concerns the fields inside
  // it. Only `ok` is checked, not the wording.
  Json bad_meeting = s.call("save_meeting", {{"meeting", {{"id", "x"}}}});
  EXPECT_EQ(bad_meeting.value("ok", true), false);
}

TEST(Serve, OrphansAreListedUnlessASavedMeetingIsTheirRecording) {
  const std::string saved_id = random::uuid_v4(), kept_id = random::uuid_v4(), next_id = random::uuid_v4();
  Served s([&](const TempHome& home) {
    auto folder = home.data() / "recordings";
    stdfs::create_directories(folder);
    auto add = [&](const std::string& id, int64_t started) {
      auto mic = folder / ("rec-" + random::uuid_v4() + ".wav");
      std::ofstream(mic) << "RIFF";
      // A failure here returns from `add` alone: the test is marked failed, but the process still
      // starts.
      ASSERT_TRUE(session::write(folder, session::SessionManifest::create(id, mic.string(), std::nullopt, started, "Standup")).ok());
    };
    add(saved_id, 1'700'000'000 + 3);  // the saved meeting's own recording: cleared
    add(next_id, 1'700'000'000 + 30);  // another recording, 30 s after the meeting's start: kept
    add(kept_id, 1'600'000'000);
  });
  // The title differs from the manifests' "Standup", so a recording is matched to its meeting
  // without equal titles. The start times need not be equal either: a gap of 3 s matches and one
  // of 30 s does not.
  s.value("save_meeting", {{"meeting", meeting("m", 1'700'000'000, "Saved")}});
  Json orphans = s.value("list_orphan_sessions");
  std::vector<std::string> ids;
  // Ids are collected and searched because the order of the orphans is not part of what this test
  // fixes.
  for (const auto& o : orphans) ids.push_back(o["session_id"]);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), kept_id), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), next_id), ids.end());
  EXPECT_FALSE(stdfs::exists(session::manifest_path(s.home.data() / "recordings", saved_id)))
      << "the saved recording's manifest is cleared";
  // Both remaining manifests have this title, so the check holds whichever orphan comes first.
  EXPECT_EQ(orphans[0]["title_hint"], "Standup");
}

TEST(Serve, RecordingsListAndDelete) {
  const std::string orphan_mic = "rec-" + random::uuid_v4() + ".wav";
  const std::string loose = "sys-" + random::uuid_v4() + ".wav";
  Served s([&](const TempHome& home) {
    auto folder = home.data() / "recordings";
    stdfs::create_directories(folder);
    std::ofstream(folder / loose) << "x";
    std::ofstream(folder / orphan_mic) << "x";
    std::ofstream(folder / "notes.txt") << "not a track";
    // The manifest names `orphan_mic` as its track, which is the only thing that sets that file
    // apart from `loose`.
    ASSERT_TRUE(session::write(folder, session::SessionManifest::create(random::uuid_v4(), (folder / orphan_mic).string(),
                                                                       std::nullopt, 1'600'000'000, ""))
                    .ok());
  });
  Json list = s.value("list_recordings");
  // Three files are in the folder, but `notes.txt` is not a track and `orphan_mic` is held by a
  // manifest, which leaves `loose`.
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["id"], loose);
  EXPECT_EQ(list[0]["kind"], "sys");
  EXPECT_EQ(list[0]["meeting_id"], nullptr);

  // Five ids give three failures, in the order of the request. `loose` is deleted at its first
  // mention, and its repeat is not reported as an error.
  Json failures = s.value("delete_recordings", {{"ids", {"notes.txt", "rec-../../x.wav", orphan_mic, loose, loose}}});
  ASSERT_EQ(failures.size(), 3u) << failures.dump();
  EXPECT_EQ(failures[0], (Json{{"id", "notes.txt"}, {"error", "not a recognized recording id: notes.txt"}}));
  EXPECT_EQ(failures[1]["id"], "rec-../../x.wav");
  EXPECT_EQ(failures[2], (Json{{"id", orphan_mic}, {"error", "still needed for crash recovery or an in-progress recording"}}));
  EXPECT_FALSE(stdfs::exists(s.home.data() / "recordings" / loose));
  EXPECT_TRUE(stdfs::exists(s.home.data() / "recordings" / orphan_mic));
  // `orphan_mic` is still on disk, yet the list is empty because its manifest keeps it out.
  EXPECT_EQ(s.value("list_recordings"), Json::array());
}

TEST(Serve, JournalsAndTheLog) {
  Served s;
  EXPECT_EQ(s.value("record_app_error", {{"source", "frontend"}, {"message", "boom"}}), nullptr);
  Json refused = s.call("record_activation_event", {{"event", "not_an_event"}, {"detail", nullptr}});
  EXPECT_EQ(refused, (Json{{"ok", false}, {"error", "event 'not_an_event' is not on the telemetry allowlist"}}));
  Json sum = s.value("diagnostics_summary");
  EXPECT_EQ(sum["log_path"], (s.home.logs() / "tarnquill.log").string());
  ASSERT_EQ(sum["recent_errors"].size(), 1u);
  EXPECT_EQ(sum["recent_errors"][0]["message"], "boom");
  EXPECT_EQ(sum["pending_crash"], nullptr);
  std::string tail = s.value("diagnostics_log_tail", {{"lines", 0}});
  EXPECT_EQ(tail, "") << "0 counts as 1: the empty piece after the final line feed";
  std::string more = s.value("diagnostics_log_tail", {{"lines", 5000}});
  // `rfind` with position 0 is a prefix test. Asking for 5000 lines reaches back to the first line
  // of this short log.
  EXPECT_EQ(more.rfind("[startup] speech engine", 0), 0u);
  EXPECT_EQ(s.call("diagnostics_log_tail", {{"lines", -1}}).value("ok", true), false);

  struct Name {
    const char* file;
    bool refused;
  };
  // The first three names are refused for their form: two contain a slash and one lacks the
  // `crash-` prefix. The last is well formed, so it gets as far as the file system and fails
  // there.
  for (const Name& n : {Name{"../crash-1.txt", true}, Name{"a/crash-1.txt", true}, Name{"report-1.txt", true},
                        Name{"crash-missing.txt", false}}) {
    Json r = s.call("archive_pending_crash", {{"file", n.file}});
    if (n.refused) {
      EXPECT_EQ(r, (Json{{"ok", false}, {"error", "invalid crash file name"}})) << n.file;
    } else {
      EXPECT_EQ(r.value("ok", true), false) << "a missing report fails its rename";
    }
  }
  stdfs::path pending = s.home.logs() / "crashes" / "pending";
  // An `ofstream` creates no folders, so the `pending` folder must exist by now. `crash-2.txt` is
  // written first, so `crash-1.txt` is not chosen below for being written first.
  std::ofstream(pending / "crash-2.txt") << "second";
  std::ofstream(pending / "crash-1.txt") << "first";
  sum = s.value("diagnostics_summary");
  EXPECT_EQ(sum["pending_crash"], (Json{{"file", "crash-1.txt"}, {"content", "first"}}));
  EXPECT_EQ(s.value("archive_pending_crash", {{"file", "crash-1.txt"}}), nullptr);
  EXPECT_TRUE(stdfs::exists(s.home.logs() / "crashes" / "archived" / "crash-1.txt"));
  // The summary shows one report at a time, so the second appears once the first is archived.
  EXPECT_EQ(s.value("diagnostics_summary")["pending_crash"]["file"], "crash-2.txt");
}

TEST(Serve, NetworkMeter) {
  Served s;
  Json st = s.value("net_meter_status");
  // Only the presence of the keys is checked, since their values may depend on the machine.
  for (const char* k : {"available", "session_active", "offline", "connections", "unexplained", "rows", "open_remote_now", "last_error"})
    EXPECT_TRUE(st.contains(k)) << k;
  EXPECT_EQ(s.value("net_meter_finalize", {{"meetingId", nullptr}}), nullptr) << "no session open";
  // Longer than the 120 characters that the history keeps, so the stored host must come back cut.
  std::string host(200, 'h');
  EXPECT_EQ(s.value("net_note_webview", {{"purpose", "model_download"}, {"host", host}, {"sent", 10}, {"recv", nullptr}}),
            nullptr);
  Json refused = s.call("net_note_webview", {{"purpose", "Model_Download"}, {"host", "x"}});
  EXPECT_EQ(refused.value("ok", true), false);
  EXPECT_EQ(refused["error"].get<std::string>().rfind("purpose 'Model_Download' is not on the ledger enum [", 0), 0u);
  Json hist = s.value("net_meter_history");
  // One row after two notes: the refused one, whose purpose differs only in letter case, left
  // nothing behind.
  ASSERT_EQ(hist["rows"].size(), 1u);
  EXPECT_EQ(hist["rows"][0]["purpose"], "model_download");
  EXPECT_EQ(hist["rows"][0]["host"].get<std::string>().size(), 120u);
  EXPECT_EQ(s.value("net_meter_report", {{"meetingId", "none"}}), nullptr);
  EXPECT_EQ(s.value("net_meter_clear_history"), nullptr);
  EXPECT_EQ(s.value("net_meter_history")["rows"], Json::array());
  EXPECT_TRUE(stdfs::exists(s.home.data()));
}

}  // namespace
}  // namespace tq::test
