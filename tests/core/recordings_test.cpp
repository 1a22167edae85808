#include "core/recordings.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/temp_dir.hpp"
#include "platform/settings.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"

using namespace tq;
using namespace tq::recordings;
using tq::testing::TempDir;

namespace {

constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kDay = 86'400'000;

// Durations come from the file's content "ms:<n>", as the listing only needs a number.
std::optional<int64_t> fake_duration(const std::filesystem::path& p) {
  auto t = fs::read_file(p);
  if (!t.ok() || t->rfind("ms:", 0) != 0) return std::nullopt;
  return std::stoll(t->substr(3));
}

void set_mtime_ms(const std::filesystem::path& p, int64_t ms) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
  ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1'000'000 + 123'456;  // sub-ms part is dropped
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

db::Meeting meeting(std::string id, int64_t started_at) {
  db::Meeting m;
  m.id = std::move(id);
  m.title = "Title " + m.id;
  m.started_at = started_at;
  m.ended_at = started_at + 600;
  return m;
}

class Recordings : public ::testing::Test {
 protected:
  void SetUp() override {
    data = std::make_unique<TempDir>();
    ::setenv("XDG_DATA_HOME", data->path().c_str(), 1);
    std::filesystem::create_directories(data->path() / "com.tarnquill.app");
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }
  std::string track(const std::string& kind, int64_t mtime_ms, std::string content = "ms:0") {
    std::string name = kind + "-" + random::uuid_v4() + ".wav";
    EXPECT_TRUE(fs::write_file_atomic(dir / name, content).ok());
    set_mtime_ms(dir / name, mtime_ms);
    return name;
  }
  // An unfinished session over two tracks.
  std::string open_session(const std::string& mic, const std::string& sys) {
    auto id = random::uuid_v4();
    EXPECT_TRUE(session::write(dir.path(), session::SessionManifest::create(
                                               id, (dir / mic).string(), (dir / sys).string(), 5, ""))
                    .ok());
    return id;
  }
  void set_retention(const std::string& json_value) {
    ASSERT_TRUE(fs::write_file_atomic(data->path() / "com.tarnquill.app" / "settings.json",
                                      "{\"" + std::string(kRetentionKey) + "\": " + json_value + "}")
                    .ok());
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& f : list(dir.path(), {}, fake_duration)) out.push_back(f.id);
    return out;
  }
  TempDir dir;
  std::unique_ptr<TempDir> data;
};

}  // namespace

TEST_F(Recordings, ListsTracksOnlyNewestFirst) {
  EXPECT_TRUE(list(dir.path(), {}, fake_duration).empty());
  EXPECT_TRUE(list(dir / "missing", {}, fake_duration).empty());
  auto rec = track("rec", kNow - 2000);
  auto sys = track("sys", kNow - 1000);
  for (std::string other : {"rec-x.mp3", "mic-x.wav", "session-x.json", "notes.txt"})
    ASSERT_TRUE(fs::write_file_atomic(dir / other, "x").ok());
  auto got = list(dir.path(), {}, fake_duration);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (RecordingFile{sys, "sys", 4, kNow - 1000, std::nullopt, std::nullopt}));
  EXPECT_EQ(got[1].kind, "rec");
  EXPECT_EQ(json::dump(got[0].to_json()),
            "{\"id\":\"" + sys + "\",\"kind\":\"sys\",\"size_bytes\":4,\"modified_ms\":" +
                std::to_string(kNow - 1000) + ",\"meeting_id\":null,\"meeting_title\":null}");
  EXPECT_EQ(is_recording_file("sys-rec-.wav"), "sys");
  EXPECT_EQ(is_recording_file("rec-a.WAV"), std::nullopt);
}

TEST_F(Recordings, AttributionWithinSixtySeconds) {
  const int64_t start_s = 1'699'999'000;
  struct Case {
    int64_t offset_ms;  // track start minus meeting start
    bool attributed;
  };
  const Case cases[] = {{60'000, true}, {60'001, false}, {-60'000, true}, {-60'001, false}, {0, true}};
  for (const auto& c : cases) {
    TempDir d;
    // Modified at the end of a 5 s track that starts offset_ms after the meeting.
    auto name = "rec-" + random::uuid_v4() + ".wav";
    ASSERT_TRUE(fs::write_file_atomic(d / name, "ms:5000").ok());
    set_mtime_ms(d / name, start_s * 1000 + c.offset_ms + 5000);
    auto got = list(d.path(), {meeting("m1", start_s)}, fake_duration);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].meeting_id.has_value(), c.attributed) << c.offset_ms;
    if (c.attributed) {
      EXPECT_EQ(got[0].meeting_title, "Title m1");
    }
  }
  // Equal distance: the meeting listed first wins; a nearer one beats both.
  auto name = track("sys", start_s * 1000, "unreadable");  // duration unknown counts as 0
  auto pick = [&](std::vector<db::Meeting> ms) { return list(dir.path(), ms, fake_duration)[0].meeting_id; };
  EXPECT_EQ(pick({meeting("later", start_s + 30), meeting("earlier", start_s - 30)}), "later");
  EXPECT_EQ(pick({meeting("earlier", start_s - 30), meeting("later", start_s + 30)}), "earlier");
  EXPECT_EQ(pick({meeting("a", start_s - 30), meeting("near", start_s + 1)}), "near");
  (void)name;
}

TEST_F(Recordings, UnfinishedSessionTracksAreSpared) {
  auto mic = track("rec", kNow - 30 * kDay);
  auto sys = track("sys", kNow - 30 * kDay);
  auto loose = track("rec", kNow - 30 * kDay);
  auto id = open_session(mic, sys);

  EXPECT_EQ(ids(), (std::vector<std::string>{loose}));
  auto failures = delete_recordings(dir.path(), {mic, loose, sys});
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0], (RecordingDeleteFailure{mic, "still needed for crash recovery or an in-progress recording"}));
  EXPECT_EQ(failures[1].id, sys);
  EXPECT_FALSE(std::filesystem::exists(dir / loose));

  set_retention("7");
  ManualClock clock(kNow);
  EXPECT_EQ(retention_cycle(dir.path(), clock), (SweepResult{0, 0}));
  EXPECT_TRUE(std::filesystem::exists(dir / mic));

  session::clear(dir.path(), id);
  EXPECT_EQ(ids().size(), 2u);
  EXPECT_TRUE(delete_one(dir.path(), mic).ok());
  EXPECT_TRUE(delete_one(dir.path(), mic).ok());  // already gone: still success
}

TEST_F(Recordings, DeleteRefusesAnythingButTrackNames) {
  ASSERT_TRUE(fs::write_file_atomic(dir / "session-x.json", "{}").ok());
  auto outside = dir.path().parent_path() / ("rec-" + random::uuid_v4() + ".wav");
  ASSERT_TRUE(fs::write_file_atomic(outside, "x").ok());
  const std::vector<std::string> bad = {"session-x.json", "rec-x.mp3", "x.wav",
                                        "../" + outside.filename().string(), "rec-a/../../x.wav",
                                        std::string("rec-\0.wav", 9), ""};
  for (const auto& id : bad) {
    auto r = delete_one(dir.path(), id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().message(), "not a recognized recording id: " + id);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "session-x.json"));
  EXPECT_TRUE(std::filesystem::exists(outside));
  std::filesystem::remove(outside);
}

TEST_F(Recordings, RetentionValues) {
  struct Case {
    std::optional<std::string> value;  // nothing: no settings file
    int64_t days;
  };
  const Case cases[] = {{std::nullopt, 0}, {"0", 0}, {"-3", 0}, {"2.5", 0}, {"\"7\"", 0},
                        {"7", 7}, {"7.0", 0}, {"null", 0}, {"18446744073709551615", 0}};
  for (const auto& c : cases) {
    std::filesystem::remove(data->path() / "com.tarnquill.app" / "settings.json");
    if (c.value) set_retention(*c.value);
    EXPECT_EQ(retention_days(settings::read(kRetentionKey)), c.days) << c.value.value_or("missing");
    auto old = track("rec", kNow - 8 * kDay);
    ManualClock clock(kNow);
    ::testing::internal::CaptureStderr();
    auto r = retention_cycle(dir.path(), clock);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.removed, c.days > 0 ? 1u : 0u);
    EXPECT_EQ(log.empty(), c.days == 0) << log;
    std::filesystem::remove(dir / old);
  }
}

TEST_F(Recordings, SweepCutoffAndLogLine) {
  set_retention("7");
  const int64_t cutoff = kNow - 7 * kDay;
  auto older = track("rec", cutoff - 1, "12345");
  auto at = track("sys", cutoff);
  auto newer = track("rec", cutoff + 1);
  ASSERT_TRUE(fs::write_file_atomic(dir / "session-old.json", "{}").ok());
  set_mtime_ms(dir / "session-old.json", cutoff - kDay);
  ManualClock clock(kNow);
  ::testing::internal::CaptureStderr();
  auto r = retention_cycle(dir.path(), clock);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[recordings] retention sweep: removed 1 file(s), freed 5 byte(s) (older than 7d)\n");
  EXPECT_EQ(r, (SweepResult{1, 5}));
  EXPECT_FALSE(std::filesystem::exists(dir / older));
  EXPECT_TRUE(std::filesystem::exists(dir / at));
  EXPECT_TRUE(std::filesystem::exists(dir / "session-old.json"));
  // A cycle that removes nothing logs nothing; a retention reaching before the epoch keeps all.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(retention_cycle(dir.path(), clock), (SweepResult{0, 0}));
  set_retention("106751991167300");
  EXPECT_EQ(retention_cycle(dir.path(), clock), (SweepResult{0, 0}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(sweep_older_than(dir / "missing", kNow), (SweepResult{0, 0}));
  (void)newer;
}

TEST_F(Recordings, SweepLoopTiming) {
  // A clock that records each sleep and asks the loop to stop at the third.
  class CountingClock final : public Clock {
   public:
    explicit CountingClock(StopFlag& s) : stop_(s) {}
    int64_t wall_ms() override { return kNow; }
    int64_t mono_ms() override { return 0; }
    bool sleep_for(int64_t ms, StopFlag*) override {
      sleeps.push_back(ms);
      if (sleeps.size() == 3) stop_.request_stop();
      return stop_.stop_requested();
    }
    std::vector<int64_t> sleeps;

   private:
    StopFlag& stop_;
  };
  set_retention("1");
  auto old = track("rec", kNow - 2 * kDay);
  StopFlag stop;
  CountingClock clock(stop);
  ::testing::internal::CaptureStderr();
  retention_sweep(dir.path(), clock, stop);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(clock.sleeps, (std::vector<int64_t>{30'000, 21'600'000, 21'600'000}));
  EXPECT_FALSE(std::filesystem::exists(dir / old));
}
