/*
 * Drives the watcher commands through the dispatcher, and the watcher's start-up through
 * app_setup, with a fake in place of the system's accessibility layer. AxApp puts the fake and any
 * saved setting in place before start-up; call() then posts a command to the main loop and blocks
 * for its answer. The tests compare those answers with the fake's counters, the emitted events and
 * the saved watcher.json. The watcher starts in the background at start-up, so that test polls for
 * it and stops it before the app goes away.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "app/app_fixture.hpp"
#include "fakes/fake_accessibility.hpp"
#include "util/fs.hpp"

namespace tq {
namespace {

using commands::Outcome;

commands::Outcome call(test::TestApp& t, const std::string& name, Json args = Json::object()) {
  auto p = std::make_shared<std::promise<Outcome>>();
  auto f = p->get_future();
  t.main.post([&t, p, name, args]() mutable {
    bool handled = commands::dispatch_command(t.app->registry(), *t.app, name, std::move(args),
                                              [p](Outcome o) { p->set_value(std::move(o)); });
    // For an unhandled name the callback is not expected to run, so without this answer the caller
    // would wait forever.
    if (!handled) p->set_value(Outcome::reject("not handled"));
  });
  return f.get();
}

// An application whose accessibility layer is the fake, set before start-up.
struct AxApp {
  // Declared first, so the directory exists before the app is built and is removed only after the
  // app is gone.
  test::TempHome home;
  std::shared_ptr<fakes::FakeAccessibility> fake;
  test::TestApp t{commands::build_registry(), false};
  explicit AxApp(Json tree, bool watcher_enabled = false) : fake(std::make_shared<fakes::FakeAccessibility>(tree)) {
    t.app->set_accessibility(fake);
    if (watcher_enabled) {
      // The setting must be saved before app_setup, which decides there whether to start the
      // watcher.
      std::filesystem::create_directories(home.data());
      meeting_watcher::save_settings(home.data() / "watcher.json", true);
    }
    app::app_setup(*t.app);
  }
};

TEST(WatcherAxCommands, TrustPromptAndSettings) {
  // The third case leaves out prompt_grants and expects trust after the prompt, so the fake grants
  // it unless told otherwise.
  struct Case {
    Json tree;
    bool trusted, after_prompt;
  } cases[] = {
      {{{"trusted", true}}, true, true},
      {{{"trusted", false}, {"prompt_grants", false}}, false, false},
      {{{"trusted", false}}, false, true},
  };
  for (const auto& c : cases) {
    AxApp a(c.tree);
    auto t = call(a.t, "watcher_ax_trusted");
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.value, c.trusted) << c.tree;
    auto p = call(a.t, "watcher_ax_prompt");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.value, c.after_prompt) << c.tree;
    // The prompt is passed on even in the first case, where trust was already given.
    EXPECT_EQ(a.fake->prompts.load(), 1);
    EXPECT_EQ(call(a.t, "watcher_ax_trusted").value, c.after_prompt);
  }
  AxApp ok_app(Json{{"trusted", true}});
  auto opened = call(ok_app.t, "watcher_open_accessibility_settings");
  EXPECT_TRUE(opened.ok);
  EXPECT_TRUE(opened.value.is_null());
  EXPECT_EQ(ok_app.fake->settings_opened.load(), 1);
  AxApp none(Json{{"settings_error", "no accessibility settings program found on this desktop"}});
  auto failed = call(none.t, "watcher_open_accessibility_settings");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "no accessibility settings program found on this desktop");
}

TEST(WatcherStartup, StartsOnlyWhenEnabled) {
  for (bool enabled : {false, true}) {
    AxApp a(Json{{"trusted", false}}, enabled);
    auto state = a.t.app->state();
    // The start-up task runs on the runtime; the loop's first pass reports the missing trust.
    bool running = false;
    // Waits up to 200 times 10 ms, about 2 s. The disabled case uses all of it, since only waiting
    // can show that nothing starts. The lock is released between checks so the start-up task can
    // take it.
    for (int i = 0; i < 200 && !running; ++i) {
      running = state->watcher.lock()->running() && a.fake->trust_checks.load() > 0;
      if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(running, enabled);
    state->watcher.lock()->stop();
  }
}

TEST(WatcherCommands, SwitchingOnAndOff) {
  AxApp a(Json{{"trusted", true}});
  std::mutex mu;
  std::vector<Json> stopped;
  a.t.app->events().subscribe([&](const std::string& name, const Json& p) {
    // Events may arrive on another thread than the test's, so the list is guarded here and copied
    // out under the same lock in stops().
    std::lock_guard lk(mu);
    if (name == "watcher://status" && p.value("state", "") == "stopped") stopped.push_back(p);
  });
  auto stops = [&] {
    std::lock_guard lk(mu);
    return stopped;
  };

  auto status = call(a.t, "watcher_status");
  ASSERT_TRUE(status.ok);
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(json::dump(status.value),
            R"({"enabled":false,"trusted":true,"running":false,"meeting_app":null,"meeting_app_name":null,"degraded":null})")
      << "no watcher.json";

  auto idle_off = call(a.t, "watcher_set_enabled", Json{{"enabled", false}});
  ASSERT_TRUE(idle_off.ok);
  EXPECT_EQ(idle_off.value["running"], false);
  EXPECT_EQ(idle_off.value["enabled"], false);
  EXPECT_TRUE(stops().empty()) << "nothing ran, nothing stopped";

  ::testing::internal::CaptureStderr();
  auto on = call(a.t, "watcher_set_enabled", Json{{"enabled", true}});
  // Switching on twice still succeeds and reports a running watcher; only the log shows that the
  // second start was skipped.
  auto again = call(a.t, "watcher_set_enabled", Json{{"enabled", true}});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(on.ok && again.ok);
  EXPECT_EQ(on.value["running"], true);
  EXPECT_EQ(again.value["running"], true);
  EXPECT_EQ(again.value["enabled"], true);
  EXPECT_NE(log.find("[watcher] start skipped: already running"), std::string::npos) << "one thread: " << log;
  EXPECT_EQ(call(a.t, "watcher_status").value["enabled"], true) << "saved";

  auto off = call(a.t, "watcher_set_enabled", Json{{"enabled", false}});
  ASSERT_TRUE(off.ok);
  EXPECT_EQ(off.value["running"], false);
  EXPECT_EQ(off.value["degraded"], nullptr);
  // Of all the switching above, only this one ended a running watcher, so there is exactly one
  // stopped event.
  ASSERT_EQ(stops().size(), 1u);
  EXPECT_EQ(json::dump(stops()[0]), R"({"state":"stopped","app":null,"app_name":null,"reason":null,"trusted":true})");
  EXPECT_FALSE(a.t.app->state()->watcher.lock()->running());
  // Switching off rewrites the file with false instead of deleting it; the match is exact, with
  // two-space indentation and no final newline.
  EXPECT_EQ(*fs::read_file(a.home.data() / "watcher.json"), "{\n  \"enabled\": false\n}");
}

}  // namespace
}  // namespace tq
