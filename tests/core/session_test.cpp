/*
 * Exercises the life of session manifests in a temporary directory: writing, reading back,
 * progress updates, clearing, and listing recordings that were never finished. The orphan helper
 * puts a microphone file and its manifest on disk, a test then alters one of them, and the session
 * functions are judged by their results and by what remains in the directory. Audio length comes
 * from fake_duration, which reads it out of the file's text, so no real audio is needed. The last
 * test touches no files and checks how the final transcript is picked.
 */
#include "core/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "support/temp_dir.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"

using namespace tq;
using namespace tq::session;
using tq::testing::TempDir;

namespace {

// Stands in for an audio probe: "ms:1000" gives 1000, while a missing file or text without the
// prefix gives nullopt. A number must follow the prefix, since stoll throws otherwise.
std::optional<int64_t> fake_duration(const std::filesystem::path& p) {
  auto t = fs::read_file(p);
  if (!t.ok() || t->rfind("ms:", 0) != 0) return std::nullopt;
  return std::stoll(t->substr(3));
}

// Nanoseconds are kept so that two writes within the same second can still be told apart.
int64_t mtime_ns(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec;
}

class Sessions : public ::testing::Test {
 protected:
  // A manifest whose microphone file exists (holding "ms:<duration>").
  SessionManifest orphan(int64_t started_at, std::string mic_content = "ms:1000") {
    auto id = random::uuid_v4();
    // The file name carries the session id, so each orphan owns its microphone file and a test can
    // remove one without touching the others.
    auto mic = (dir / ("rec-" + id + ".wav")).string();
    EXPECT_TRUE(fs::write_file_atomic(mic, mic_content).ok());
    auto m = SessionManifest::create(id, mic, std::nullopt, started_at, "");
    EXPECT_TRUE(write(dir.path(), m).ok());
    return m;
  }
  // GoogleTest builds a new fixture for each test, so manifests do not leak from one test into the
  // next.
  TempDir dir;
};

}  // namespace

// Pins the exact text of the file: key order, two-space indent, null for an absent track and no
// newline at the end. A change to the serializer that still parses would fail here.
TEST_F(Sessions, FreshManifestOnDisk) {
  auto id = random::uuid_v4();
  auto m = SessionManifest::create(id, "/r/rec-a.wav", std::nullopt, 1700000000, "");
  // Neither level of this path is made by the test, so write has to create the missing
  // directories.
  auto sub = dir.path() / "a" / "recordings";
  ASSERT_TRUE(write(sub, m).ok());
  auto text = fs::read_file(manifest_path(sub, id)).value();
  EXPECT_EQ(text, "{\n  \"session_id\": \"" + id +
                      "\",\n  \"mic_path\": \"/r/rec-a.wav\",\n  \"sys_path\": null,\n"
                      "  \"started_at\": 1700000000,\n  \"title_hint\": \"\",\n"
                      "  \"incremental_transcript\": \"\",\n  \"finalized\": false\n}");
  EXPECT_EQ(read_by_id(sub, id).value(), m);
  // Only the manifest is left: no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sub), {}), 1);
}

// Unknown keys are ignored, and optional fields that are absent or null take their defaults. A
// missing session_id or started_at, a wrong type or a repeated key is an error.
TEST_F(Sessions, LenientRead) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"session_id":"x","started_at":5,"extra":[1]})", ""},
      {R"({"session_id":"x","started_at":5,"mic_path":null,"finalized":null})", ""},
      {R"({"session_id":"x"})", "missing field `started_at`"},
      {R"({"started_at":5})", "missing field `session_id`"},
      {R"({"session_id":"x","started_at":"5"})", "invalid type for `started_at`: expected an integer"},
      {R"({"session_id":"x","started_at":5,"started_at":6})", "duplicate field `started_at`"},
      {"not json", "?"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::write_file_atomic(dir / "m.json", c.json).ok());
    auto r = read(dir / "m.json");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().chain();
      EXPECT_EQ(r->title_hint, "");
      EXPECT_EQ(r->incremental_transcript, "");
      EXPECT_FALSE(r->finalized);
      EXPECT_FALSE(r->mic_path.has_value());
      EXPECT_EQ(r->started_at, 5);
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      // "?" accepts whatever error comes back, because the parser's own wording is not pinned.
      if (c.error != "?") {
        // Compares just the last phrase of the chain, so context placed before it may change
        // freely.
        EXPECT_EQ(r.error().phrases().back(), c.error);
      }
    }
  }
  EXPECT_FALSE(read(dir / "missing.json").ok());
}

TEST_F(Sessions, UpdateProgressWritesOnlyOnChange) {
  auto m = orphan(100);
  auto path = manifest_path(dir.path(), m.session_id);
  ASSERT_TRUE(update_progress(dir.path(), m.session_id, std::string("hello"), std::nullopt).ok());
  EXPECT_EQ(read(path)->incremental_transcript, "hello");

  const int64_t before = mtime_ns(path);
  // Without the pause, a needless rewrite could land on the same file timestamp and go unnoticed
  // by the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(update_progress(dir.path(), m.session_id, std::string("hello"), std::nullopt).ok());
  EXPECT_EQ(mtime_ns(path), before);
  // The transcript is the same but the title is new, which is enough to count as a change.
  ASSERT_TRUE(update_progress(dir.path(), m.session_id, std::string("hello"), std::string("Standup")).ok());
  EXPECT_NE(mtime_ns(path), before);
  EXPECT_EQ(read(path)->title_hint, "Standup");

  // Missing and finalized manifests: success, nothing created or changed.
  auto other = random::uuid_v4();
  ASSERT_TRUE(update_progress(dir.path(), other, std::string("x"), std::nullopt).ok());
  EXPECT_FALSE(std::filesystem::exists(manifest_path(dir.path(), other)));
  auto fin = read(path).value();
  fin.finalized = true;
  ASSERT_TRUE(write(dir.path(), fin).ok());
  // The call reports success although the manifest is finalized; the text staying "hello" shows
  // that "new" was dropped.
  ASSERT_TRUE(update_progress(dir.path(), m.session_id, std::string("new"), std::nullopt).ok());
  EXPECT_EQ(read(path)->incremental_transcript, "hello");
}

TEST_F(Sessions, IdsThatAreNotUuidsAreRefused) {
  // This is the file that the bad id "x" would name if ids were pasted into the path unchecked, so
  // clear would delete it.
  auto victim = dir.path() / "session-x.json";
  ASSERT_TRUE(fs::write_file_atomic(victim, "{}").ok());
  // The explicit length of 1 keeps the NUL as a real character; without it the string would be
  // empty and repeat the last case.
  for (const std::string& bad : std::vector<std::string>{"../x", "x", "a/b", std::string("\0", 1), ""}) {
    EXPECT_FALSE(read_by_id(dir.path(), bad).ok());
    EXPECT_FALSE(update_progress(dir.path(), bad, std::string("t"), std::nullopt).ok());
    // clear returns nothing to check here, so its refusal shows in the victim file surviving the
    // loop.
    clear(dir.path(), bad);
    EXPECT_FALSE(write(dir.path(), SessionManifest::create(bad, std::nullopt, std::nullopt, 0, "")).ok());
  }
  EXPECT_TRUE(std::filesystem::exists(victim));
}

TEST_F(Sessions, ClearDeletesOrMarksFinalized) {
  auto m = orphan(100);
  clear(dir.path(), random::uuid_v4());  // no manifest: silent
  clear(dir.path(), m.session_id);
  EXPECT_FALSE(std::filesystem::exists(manifest_path(dir.path(), m.session_id)));
  // Clearing a second time, with the manifest already gone, must be harmless.
  clear(dir.path(), m.session_id);

  // A manifest that cannot be deleted is marked finalized and never offered again.
  auto stuck = orphan(200);
  // The third argument replaces the delete call and fails as the system call would, with -1 and
  // errno set. That forces the fallback without needing a file that really cannot be removed.
  clear(dir.path(), stuck.session_id, [](const char*) {
    errno = EBUSY;
    return -1;
  });
  auto kept = read_by_id(dir.path(), stuck.session_id);
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept->finalized);
  // The microphone file of this session still exists, so the finalized flag is what keeps it off
  // the list.
  EXPECT_TRUE(enumerate_orphans(dir.path()).empty());
}

TEST_F(Sessions, OrphansFilteredAndNewestFirst) {
  auto a = orphan(100), b = orphan(300), c = orphan(200);
  // The rejected entries carry start times 400 to 700, unlike the good ones, so one that slipped
  // through would show up in the list of times.
  auto fin = orphan(400);
  fin.finalized = true;
  ASSERT_TRUE(write(dir.path(), fin).ok());
  auto no_mic = SessionManifest::create(random::uuid_v4(), std::nullopt, std::nullopt, 500, "");
  ASSERT_TRUE(write(dir.path(), no_mic).ok());
  auto gone = orphan(600);
  std::filesystem::remove(*gone.mic_path);
  // A temporary copy of a good manifest is not a manifest.
  auto tmp = SessionManifest::create(random::uuid_v4(), *a.mic_path, std::nullopt, 700, "");
  ASSERT_TRUE(fs::write_file_atomic(dir / ("session-" + tmp.session_id + ".json.tmp"),
                                    json::dump(tmp.to_json(), 2)).ok());
  // One unparseable manifest must be skipped without spoiling the rest of the listing.
  ASSERT_TRUE(fs::write_file_atomic(dir / ("session-" + random::uuid_v4() + ".json"), "{broken").ok());

  std::vector<int64_t> got;
  for (const auto& m : enumerate_orphans(dir.path())) got.push_back(m.started_at);
  // The three were created in the order 100, 300, 200, so this result needs a real sort by start
  // time.
  EXPECT_EQ(got, (std::vector<int64_t>{300, 200, 100}));
  EXPECT_TRUE(enumerate_orphans(dir / "missing").empty());
  (void)b;
  (void)c;
}

TEST_F(Sessions, OrphanSessionsMeasureMicTrack) {
  orphan(100, "ms:95999");
  // A track whose length cannot be read still leaves the session on offer, just without
  // audio_secs.
  orphan(200, "unreadable");
  auto got = enumerate_orphan_sessions(dir.path(), fake_duration);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].started_at, 200);
  EXPECT_FALSE(got[0].audio_secs.has_value());
  // 95999 ms becomes 95: whole seconds are cut off, not rounded up to 96.
  EXPECT_EQ(got[1].audio_secs, 95);
  EXPECT_EQ(json::dump(got[1].to_json()),
            "{\"session_id\":\"" + got[1].session_id +
                "\",\"title_hint\":\"\",\"started_at\":100,\"audio_secs\":95}");
}

// A saved meeting clears an orphan when the orphan starts between 1 second before the meeting's
// start and kSameRecordingSlackSecs after it, both ends included. The meeting's end plays no part,
// as the cases with an end before the start show. The cases also bound the slack itself: 4 seconds
// must match and 30 must not.
TEST_F(Sessions, OnlyTheSameRecordingSavedClearsAnOrphan) {
  constexpr int64_t T = 1'700'000'000;
  struct Case {
    const char* what;
    int64_t meeting_start, meeting_end, orphan_start;
    bool cleared;
  };
  // The last case puts the starts at opposite ends of int64_t, where a plain subtraction would
  // overflow.
  const Case cases[] = {
      {"saved from this very manifest", T, T + 600, T, true},
      // 90 s of pre-roll moves both starts back alike; record start put 4 s between them.
      {"saved, with a pre-roll", T - 90, T + 600, T - 90 + 4, true},
      {"saved, record start at the bound", T, T + 600, T + kSameRecordingSlackSecs, true},
      {"a front end rounding up", T, T + 600, T - 1, true},
      {"one second past the bound", T, T + 600, T + kSameRecordingSlackSecs + 1, false},
      {"two seconds before", T, T + 600, T - 2, false},
      {"started 30 s after a short meeting's start", T, T + 20, T + 30, false},
      {"started 100 s after a short meeting's start", T, T + 20, T + 100, false},
      {"started 60 s after a long meeting's end", T, T + 3600, T + 3660, false},
      {"inside a long meeting", T, T + 3600, T + 1800, false},
      {"an end before the start, same recording", T, T - 500, T, true},
      {"an end before the start, later recording", T, T - 500, T + 60, false},
      {"near the extremes of the range", INT64_MAX, INT64_MAX, INT64_MIN, false},
  };
  for (const auto& c : cases) {
    // Empties the directory between cases, so both checks below concern this case's orphan alone.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(e.path());
    db::Meeting m;
    m.id = "m1";
    m.started_at = c.meeting_start;
    m.ended_at = c.meeting_end;
    auto o = orphan(c.orphan_start);
    auto left = list_orphan_sessions(dir.path(), {m}, fake_duration);
    EXPECT_EQ(left.empty(), c.cleared) << c.what;
    // Being cleared means the manifest is deleted from disk as well as left out of the list.
    EXPECT_EQ(std::filesystem::exists(manifest_path(dir.path(), o.session_id)), !c.cleared) << c.what;
  }

  // A manifest whose microphone track is gone is neither listed nor removed, even when a
  // saved meeting is its recording.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(e.path());
  db::Meeting m;
  m.started_at = T;
  m.ended_at = T + 60;
  auto gone = orphan(T);
  std::filesystem::remove(*gone.mic_path);
  EXPECT_TRUE(list_orphan_sessions(dir.path(), {m}, fake_duration).empty());
  EXPECT_TRUE(std::filesystem::exists(manifest_path(dir.path(), gone.session_id)));
}

TEST_F(Sessions, EachSavedMeetingClearsOnlyItsOwnOrphan) {
  // Two meetings saved back to back, a third recording crashed right after the second.
  db::Meeting a, b;
  a.started_at = 10'000, a.ended_at = 10'040;
  b.started_at = 10'050, b.ended_at = 10'080;
  // The first two start 3 and 2 seconds after their own meetings. The third starts 10 seconds
  // after the second meeting ends but 40 after it began, so matching by nearness to the end would
  // wrongly lose it.
  auto oa = orphan(10'003), ob = orphan(10'052), crashed = orphan(10'090);
  auto left = list_orphan_sessions(dir.path(), {a, b}, fake_duration);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].session_id, crashed.session_id);
  EXPECT_FALSE(std::filesystem::exists(manifest_path(dir.path(), oa.session_id)));
  EXPECT_FALSE(std::filesystem::exists(manifest_path(dir.path(), ob.session_id)));
}

// Fresh text wins once trimmed, even when no speech was detected. With no fresh text, the lack of
// speech gives Silent before the incremental text is looked at; with speech, the trimmed
// incremental text is used, or Empty if that is blank too.
TEST(ChooseTranscript, Table) {
  using K = TranscriptChoice::Kind;
  struct Case {
    std::string fresh, inc;
    bool speech;
    TranscriptChoice want;
  };
  const Case cases[] = {
      {"  word \n", "inc", true, {K::Fresh, "word"}},
      {"  word \n", "", false, {K::Fresh, "word"}},
      {" \t", "inc", false, {K::Silent, ""}},
      {"", "  inc  ", true, {K::Incremental, "inc"}},
      {"", "  ", true, {K::Empty, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_transcript(c.fresh, c.inc, c.speech), c.want) << c.fresh;
}
