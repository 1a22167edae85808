// The vision commands through the dispatcher, against the stand-in quorvane next to this
// test program.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <future>

#include "app/app_fixture.hpp"
#include "app/commands.hpp"
#include "platform/child.hpp"
#include "support/env_var.hpp"
#include "util/clock.hpp"

namespace tq::commands {
namespace {

namespace stdfs = std::filesystem;

TEST(VisionCommands, CaptureSlideAnswersNewSlidesOnly) {
  // Writing to a pipe whose reader has exited raises SIGPIPE, which by default would end the whole
  // test program.
  platform::ignore_sigpipe();
  test::TempHome home;
  const auto script = home.root / "script";
  // The temporary stream closes at the end of this statement, so the script is on disk before the
  // helper needs it. The three lines answer the three calls in order: a new slide, the same text
  // again, then a failure.
  std::ofstream(script) << "CAPTURE_SLIDE\t{\"ok\":true,\"text\":\"Roadmap\",\"window\":{\"app\":\"Zoom\",\"title\":\"Sync\"}}\n"
                        << "CAPTURE_SLIDE\t{\"ok\":true,\"text\":\"Roadmap\"}\n"
                        << "CAPTURE_SLIDE\t{\"ok\":false,\"error\":\"no shared screen\"}\n";
  ::setenv("QUORVANE_SCRIPT", script.c_str(), 1);
  ::setenv("QUORVANE_LOG", (home.root / "log").c_str(), 1);
  test::TestApp t(build_registry());
  // Runs the command on the main loop and blocks until the callback has filled the promise.
  auto call = [&](Json args) {
    std::promise<Outcome> p;
    t.main.post([&] {
      dispatch_command(t.app->registry(), *t.app, "vision_capture_slide", std::move(args),
                       [&](Outcome o) { p.set_value(std::move(o)); });
    });
    return p.get_future().get();
  };
  Outcome first = call(Json{{"query", "deck"}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  ASSERT_TRUE(first.value["t_ms"].is_number_integer());  // since the helper started, on the real clock
  // The time differs from run to run, so it is checked for its type only and then set to 0, which
  // lets the next line compare the whole object.
  first.value["t_ms"] = 0;
  EXPECT_EQ(first.value, Json::parse(R"({"t_ms":0,"window_app":"Zoom","window_title":"Sync","text":"Roadmap"})"));
  // The second answer has no window but the same text, and still counts as the same slide: the
  // command succeeds with null. A null query is also sent as no query, as the log below shows.
  Outcome same = call(Json{{"query", nullptr}});
  ASSERT_TRUE(same.ok);
  EXPECT_TRUE(same.value.is_null());
  Outcome failed = call(Json::object());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "no shared screen");

  auto state = t.app->state();
  {
    // The repeated and the failed capture added nothing, so one slide is kept. The client is
    // stopped before the log is read.
    auto client = state->vision.lock();
    EXPECT_EQ(client->slides.size(), 1u);
    client->stop();
  }
  std::ifstream log(home.root / "log");
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // All three requests reached the helper, so a repeated slide is recognised from its answer and
  // not by skipping the request.
  EXPECT_EQ(all, "CAPTURE_SLIDE deck\nCAPTURE_SLIDE\nCAPTURE_SLIDE\n");
}

TEST(VisionCommands, SaveVisionSummaryStoresTheWindowFactsDisplay) {
  test::TempHome home;
  test::TestApp t(build_registry());
  auto state = t.app->state();
  auto save = [&](const std::string& id) {
    std::promise<Outcome> p;
    t.main.post([&] {
      dispatch_command(t.app->registry(), *t.app, "save_vision_summary", Json{{"meetingId", id}},
                       [&](Outcome o) { p.set_value(std::move(o)); });
    });
    return p.get_future().get();
  };
  // The display columns as text, NULL for a null.
  auto display = [&](const std::string& id) {
    // The lock lasts until the lambda returns, so display must not be called while the database is
    // already locked by the caller.
    auto db = state->db.lock();
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db->raw(),
                                 "SELECT display_index, display_count, display_is_main, passes, window_app "
                                 "FROM quorvane_summary WHERE meeting_id = ?",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    std::string row;
    // If no row was stored, the result stays empty and matches neither expected row.
    if (sqlite3_step(st) == SQLITE_ROW)
      for (int i = 0; i < 5; ++i) {
        const unsigned char* v = sqlite3_column_text(st, i);
        // SQLite returns a null pointer for an SQL NULL, which std::string must not be given. The
        // text is copied here because SQLite's buffer does not outlive the finalize below.
        row += (i ? "," : "") + (v ? std::string(reinterpret_cast<const char*>(v)) : std::string("NULL"));
      }
    sqlite3_finalize(st);
    return row;
  };
  vision_worker::VisionSummary staged;
  staged.passes = 12;
  staged.window_app = "Zoom";
  vision::WindowInfo w;
  w.display_index = 2;
  w.display_count = 3;
  w.display_is_main = false;
  w.display_id = 99;
  struct Case {
    std::string meeting;
    std::optional<vision::WindowInfo> window;
    std::string row;
  };
  // With the window, 2, 3 and false are stored as 2,3,0. Without it those three columns are NULL,
  // while passes and window_app keep 12 and Zoom because they come from the summary itself.
  const Case cases[] = {{"with-window", w, "2,3,0,12,Zoom"}, {"without-window", std::nullopt, "NULL,NULL,NULL,12,Zoom"}};
  for (const auto& c : cases) {
    db::Meeting m;
    m.id = c.meeting;
    m.title = "Sync";
    ASSERT_TRUE(state->db.lock()->upsert(m).ok());
    // Only the window changes between cases; the whole summary is then staged again, replacing
    // what the previous case left.
    staged.window = c.window;
    *state->vision_summary.lock() = staged;
    Outcome o = save(c.meeting);
    ASSERT_TRUE(o.ok) << o.value.dump();
    EXPECT_EQ(o.value, true);
    EXPECT_EQ(display(c.meeting), c.row) << c.meeting;
  }
}

// A state whose client gives up on an answer after 500 ms and on an exit after 300 ms.
struct VisionApp {
  // Members are initialised in the order declared and destroyed in reverse. The paths below need
  // home, the variables need the paths, and the directory must outlast the app that keeps its
  // database there.
  test::TempHome home;
  std::unique_ptr<test::TestApp> t;
  stdfs::path script = home.root / "script";
  stdfs::path helper_log = home.root / "log";
  testing::EnvVar script_var{"QUORVANE_SCRIPT", script.c_str()};
  testing::EnvVar log_var{"QUORVANE_LOG", helper_log.c_str()};

  explicit VisionApp(const std::string& helper = "quorvane") {
    platform::ignore_sigpipe();
    t = std::make_unique<test::TestApp>(build_registry(), false);
    app::Services s;
    s.vision.answer_timeout_ms = 500;
    s.vision.exit_wait_ms = 300;
    s.quorvane_name = helper;
    // SQLite creates a missing database file but not its directory, so the directory has to come
    // first.
    stdfs::create_directories(home.data());
    t->app->manage(app::AppState::build(db::Db::open((home.data() / "quennet.sqlite").string()).value(), s));
  }
  // Replaces the whole script; lines from an earlier call do not remain.
  void answers(const std::string& lines) { std::ofstream(script) << lines; }
  Outcome call(const std::string& name, Json args = Json::object()) {
    // The callback shares ownership of the promise, so it stays alive until set_value has
    // finished, even if the waiting thread has already returned from get().
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    t->main.post([this, p, name, args]() mutable {
      dispatch_command(t->app->registry(), *t->app, name, std::move(args), [p](Outcome o) { p->set_value(std::move(o)); });
    });
    return f.get();
  }
  int pid() { return t->app->state()->vision.lock()->pid(); }
  std::string sent() {
    std::ifstream in(helper_log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// Signal 0 delivers nothing and only checks that the process exists. An exited child that nobody
// has waited for still exists, so ESRCH shows it was collected as well as ended.
bool reaped(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// The newline is a separate literal because \n inside a raw string would stay two characters.
const char* kLook =
    R"(CAPTURE	{"ok":true,"names":[{"text":"Ada Lovelace","confidence":0.9,"bbox":[0.1,0.1,0.2,0.05],"highlighted":true}],"window":{"app":"Zoom","title":"Sync"}})"
    "\n";

TEST(VisionCommands, CaptureCollectsUntilStopAndTheNextHelperCountsFromZero) {
  VisionApp v;
  EXPECT_TRUE(v.call("vision_stop").value.is_null()) << "nothing was started";
  EXPECT_EQ(v.call("vision_observations").value, Json::array());
  EXPECT_EQ(v.call("vision_slide_observations").value, Json::array());

  // One CAPTURE line is written, yet three captures in this test expect an answer from it.
  v.answers(std::string(kLook) + "CAPTURE_SLIDE\t{\"ok\":true,\"text\":\"Roadmap\"}\n");
  Outcome first = v.call("vision_capture", Json{{"query", ""}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  const int first_pid = v.pid();
  // The pause puts the second capture at least 400 ms after the helper started. It also leaves
  // room for the last comparison, where a new helper's first capture must have a smaller time.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Outcome second = v.call("vision_capture");
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_GE(second.value["t_ms"].get<int64_t>(), 400);
  EXPECT_EQ(second.value["window_app"], "Zoom");
  EXPECT_EQ(second.value["window_title"], "Sync");
  ASSERT_EQ(second.value["names"].size(), 1u);
  EXPECT_EQ(second.value["names"][0]["text"], "Ada Lovelace");
  EXPECT_EQ(second.value.size(), 4u) << "the ring crop is not answered";
  ASSERT_TRUE(v.call("vision_capture_slide").ok);
  const Json seen = v.call("vision_observations").value;
  // Equal captures are both kept, unlike repeated slides, and the slide capture goes to its own
  // list.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], first.value);
  EXPECT_EQ(seen[1], second.value);
  EXPECT_EQ(v.call("vision_slide_observations").value.size(), 1u);
  EXPECT_EQ(v.sent(), "CAPTURE\nCAPTURE\nCAPTURE_SLIDE\n") << "an empty query is no query";

  EXPECT_TRUE(v.call("vision_stop").value.is_null());
  EXPECT_TRUE(reaped(first_pid));
  EXPECT_EQ(v.call("vision_observations").value, Json::array());
  EXPECT_EQ(v.call("vision_slide_observations").value, Json::array());
  Outcome fresh = v.call("vision_capture");
  ASSERT_TRUE(fresh.ok) << fresh.value.dump();
  EXPECT_NE(v.pid(), first_pid);
  EXPECT_LT(fresh.value["t_ms"].get<int64_t>(), second.value["t_ms"].get<int64_t>()) << "timed from the new helper";
  EXPECT_EQ(v.call("vision_observations").value.size(), 1u);
}

TEST(VisionCommands, AStuckHelperIsKilledWithinItsLimits) {
  struct Case {
    std::string name;
    const char* linger;  // the helper ignores the end of its input
    std::string answer;
    bool capture_ok;
  };
  // The first case runs into the 500 ms answer limit during the capture. The second answers
  // normally but outlives its closed input, so the 300 ms exit limit applies in vision_stop.
  const Case cases[] = {
      {"never answers", nullptr, "CAPTURE\t@hang\n", false},
      {"ignores the end of its input", "1", kLook, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VisionApp v;
    // A child receives its environment when it is started, so this must be set before the first
    // capture.
    testing::EnvVar linger("QUORVANE_LINGER", c.linger);
    v.answers(c.answer);
    Outcome o = v.call("vision_capture");
    EXPECT_EQ(o.ok, c.capture_ok) << o.value.dump();
    if (!c.capture_ok) {
      EXPECT_EQ(o.value, "vision sidecar timed out");
      // The failed capture itself already got rid of the helper, before any vision_stop.
      EXPECT_EQ(v.pid(), -1) << "the helper is gone";
    }
    const int pid = v.pid();
    const int64_t t0 = mono_ms();
    EXPECT_TRUE(v.call("vision_stop").value.is_null());
    EXPECT_LT(mono_ms() - t0, 3'000);
    // After a timeout pid is -1, and kill would take that as every process it may signal instead
    // of one helper.
    if (pid > 0) {
      EXPECT_TRUE(reaped(pid));
    }
    // The next capture starts a helper of its own.
    v.answers(kLook);
    testing::EnvVar leave("QUORVANE_LINGER", nullptr);
    Outcome next = v.call("vision_capture");
    ASSERT_TRUE(next.ok) << next.value.dump();
    EXPECT_GT(v.pid(), 0);
  }
}

TEST(VisionCommands, NoHelperFailsWithoutTheClient) {
  VisionApp v("tq-no-such-helper");
  // The client stays locked: a capture that reached for it would never answer.
  auto held = v.t->app->state()->vision.lock();
  // Posted by hand because VisionApp::call waits without a limit. If the capture needed the held
  // lock, the test would hang there, whereas wait_for gives up after 5 s.
  auto p = std::make_shared<std::promise<Outcome>>();
  auto f = p->get_future();
  v.t->main.post([&v, p] {
    dispatch_command(v.t->app->registry(), *v.t->app, "vision_capture", Json::object(),
                     [p](Outcome o) { p->set_value(std::move(o)); });
  });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Outcome o = f.get();
  EXPECT_FALSE(o.ok);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // details in the parentheses are left open.
  EXPECT_EQ(o.value.get<std::string>().rfind("tq-no-such-helper sidecar not found (", 0), 0u) << o.value;
}

}  // namespace
}  // namespace tq::commands
