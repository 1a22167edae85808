/*
 * Drives the mute guard commands through the same dispatch path the app uses and checks the reply,
 * the status events, the logs and the settings file each one leaves behind. A command is posted to
 * the app's main loop and the test thread blocks until its callback fulfils a promise. A per-test
 * fixture redirects the logs into a temporary home and collects status events under a mutex.
 * Notification tests run a private D-Bus daemon, and the session bus address must be set before
 * the app is built and restored after it is gone.
 */
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <sstream>

#include "app/app_fixture.hpp"
#include "core/diagnostics.hpp"
#include "platform/child.hpp"
#include "util/fs.hpp"

namespace tq {
namespace {

using commands::Outcome;

// The promise is shared because both the posted task and the completion callback need it, and the
// callback may run after the task has returned. When no handler takes the name, the task fulfils
// the promise itself with a rejection; without that, f.get() would block forever.
Outcome call(test::TestApp& t, const std::string& name, Json args = Json::object()) {
  auto p = std::make_shared<std::promise<Outcome>>();
  auto f = p->get_future();
  t.main.post([&t, p, name, args]() mutable {
    if (!commands::dispatch_command(t.app->registry(), *t.app, name, std::move(args),
                                    [p](Outcome o) { p->set_value(std::move(o)); }))
      p->set_value(Outcome::reject("not handled"));
  });
  return f.get();
}

// The home is declared before the app, so it is built first and destroyed last, and its paths
// outlast the app that uses them.
struct GuardApp {
  test::TempHome home;
  test::TestApp t{commands::build_registry()};
  std::mutex mu;
  std::vector<Json> statuses;
  GuardApp() {
    std::filesystem::create_directories(home.logs());
    diagnostics::reset_logs_dir_for_testing(home.logs());
    // Events may arrive on another thread than the test's, so the list is written under the mutex.
    // Other event names are ignored, which lets tests compare exact counts of status events.
    t.app->events().subscribe([this](const std::string& name, const Json& p) {
      std::lock_guard lk(mu);
      if (name == "muteguard://status") statuses.push_back(p);
    });
  }
  // The log directory override outlives this object unless it is cleared, so later tests would
  // otherwise still log to this home.
  ~GuardApp() { diagnostics::reset_logs_dir_for_testing(std::nullopt); }
  // Returns a copy, so the caller can index it without holding the lock; take a new copy after
  // each further command.
  std::vector<Json> seen() {
    std::lock_guard lk(mu);
    return statuses;
  }
};

// With no earlier snooze, reports 1 and 2 only count, report 3 snoozes, and report 4 finds the
// guard already snoozed and adds no second auto-snooze line. With a user snooze set first, all
// four reports only count.
TEST(MuteGuardCommands, NotMeSnoozesOnTheThirdUnlessAlreadySnoozed) {
  for (bool user_snoozed : {false, true}) {
    GuardApp a;
    if (user_snoozed) {
      // The guard held by s ends with this block, so the state is unlocked again before any
      // command runs.
      auto s = a.t.app->state()->mute_guard.lock();
      s->core->value.snoozed = true;
    }
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) {
      auto r = call(a.t, "mute_guard_not_me");
      ASSERT_TRUE(r.ok);
      EXPECT_TRUE(r.value.is_null());
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    auto st = a.seen();
    ASSERT_EQ(st.size(), 4u);
    // Index 1 is the second report, one short of the threshold, so the snoozed value can only come
    // from the user's own setting. The doubled braces are fmt escapes for literal ones.
    EXPECT_EQ(json::dump(st[1]), fmt::format(R"({{"armed":false,"reason":null,"snoozed":{},"not_me_count":2}})",
                                             user_snoozed ? "true" : "false"));
    EXPECT_EQ(json::dump(st[3]), R"({"armed":false,"reason":null,"snoozed":true,"not_me_count":4})");
    size_t autos = 0;
    // Each search resumes one character past the last hit, so a line is counted once and the loop
    // ends at npos.
    for (size_t at = log.find("[mute-guard] auto-snoozed after repeated misfires"); at != std::string::npos;
         at = log.find("[mute-guard] auto-snoozed", at + 1))
      ++autos;
    EXPECT_EQ(autos, user_snoozed ? 0u : 1u);
    auto errors = fs::read_file(a.home.logs() / "errors.jsonl");
    ASSERT_TRUE(errors.ok());
    EXPECT_NE(errors->find("user reported a misfire (Not me); no audio stored"), std::string::npos);
    auto act = fs::read_file(a.home.logs() / "activation.jsonl");
    // An activation log that does not exist counts as no automatic snooze, which is acceptable
    // only in the run where the user had snoozed.
    EXPECT_EQ(act.ok() && act->find("reason=auto_misfire") != std::string::npos, !user_snoozed);
  }
}

TEST(MuteGuardCommands, DisablingStopsARunningWorker) {
  GuardApp a;
  auto state = a.t.app->state();
  {
    auto s = state->mute_guard.lock();
    mute_guard::WorkerParams p;
    // Nothing creates this recording, so the worker has no audio to read and the test is only
    // about stopping it.
    p.mic_wav = a.home.root / "missing.wav";
    p.watcher = state->watcher_shared;
    // The core and the stop handle come from the app's own state, which is what lets the disable
    // command reach a worker started by hand.
    p.core = s->core;
    p.stop = s->stop;
    p.embed = [](std::span<const float>) -> Result<std::vector<float>> { return make_error("unused"); };
    p.sink = std::make_shared<NullEventSink>();
    p.clock = system_clock_ptr();
    // The parameters are captured by copy because p goes out of scope while the thread is still
    // running.
    s->worker.emplace([p] { mute_guard::worker_loop(p); });
    s->armed = true;
  }
  auto r = call(a.t, "mute_guard_set_enabled", Json{{"enabled", false}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["armed"], false);
  EXPECT_EQ(r.value["arm_block"], "disabled");
  EXPECT_EQ(r.value["enabled"], false);
  // Pins the size of the reply, so adding or removing a field has to be a deliberate change here
  // too.
  EXPECT_EQ(r.value.size(), 9u);
  EXPECT_FALSE(state->mute_guard.lock()->worker.has_value());
  EXPECT_EQ(json::dump(a.seen().back()), R"({"armed":false,"reason":"disabled","snoozed":false,"not_me_count":0})");
  // Compared byte for byte: two-space indentation and no newline at the end.
  EXPECT_EQ(*fs::read_file(a.home.data() / "mute_guard.json"), "{\n  \"enabled\": false\n}");

  // Enabling only saves the setting; arming waits for the next recording.
  size_t before = a.seen().size();
  r = call(a.t, "mute_guard_set_enabled", Json{{"enabled", true}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["enabled"], true);
  EXPECT_EQ(r.value["armed"], false);
  EXPECT_EQ(r.value["armable"], false);  // no watcher, no voiceprint
  // An unchanged count shows that enabling sends no status event, unlike disabling above.
  EXPECT_EQ(a.seen().size(), before);
}

// A message bus of the test's own, with an owner of the notification name when asked.
struct Bus {
  // Stays -1 when no daemon starts. The destructor must signal only a positive pid, since kill()
  // with 0 or -1 addresses a whole group of processes.
  pid_t pid = -1;
  std::string address;
  std::optional<platform::Child> server;
  Bus() {
    // With --fork the command returns while the daemon lives on, and its address and pid are read
    // from the output in that order. On failure the address stays empty, which the test takes as
    // its cue to skip.
    auto out = platform::run({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1", "--nopidfile"},
                             "", 10'000);
    if (!out.ok()) return;
    std::istringstream in(out->out);
    in >> address >> pid;
  }
  // The child requests the notification name, prints "ready" only after that call has returned,
  // then blocks reading stdin. Waiting for the word keeps the test from querying the bus too
  // early, and the open stdin pipe keeps the name owned.
  bool start_server() {
    platform::ChildOptions o;
    o.in = platform::Stdio::Pipe;
    o.out = platform::Stdio::Pipe;
    auto c = platform::Child::spawn(
        {"/usr/bin/python3", "-c",
         "import sys\nfrom gi.repository import Gio, GLib\n"
         "c = Gio.DBusConnection.new_for_address_sync(sys.argv[1], Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | "
         "Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)\n"
         "c.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'RequestName', "
         "GLib.Variant('(su)', ('org.freedesktop.Notifications', 4)), None, 0, 5000, None)\n"
         "print('ready', flush=True)\nsys.stdin.read()\n",
         address},
        o);
    if (!c.ok()) return false;
    server.emplace(std::move(c).value());
    auto line = server->read_for(platform::Stream::Stdout, 10'000);
    return line.ok() && line->has_value() && line->value().find("ready") != std::string::npos;
  }
  // Closing stdin ends the script's read, so it exits and the bus releases its name. A second call
  // does nothing, so the test and the destructor may both make it.
  void stop_server() {
    if (!server) return;
    server->close_stdin();
    (void)server->wait_for(5000);
    server.reset();
  }
  ~Bus() {
    stop_server();
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, WNOHANG);
    }
  }
};

TEST(MuteGuardCommands, NotificationStateFollowsTheSessionBus) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/python3 with GLib bindings";
  Bus bus;
  if (bus.address.empty()) GTEST_SKIP() << "no dbus-daemon";
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
  // whether the variable was set at all.
  std::string saved = old ? old : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  {
    // The inner scope destroys the app before the bus address is put back.
    GuardApp a;
    EXPECT_EQ(call(a.t, "mute_guard_notification_state").value, "unknown");
    ASSERT_TRUE(bus.start_server());
    EXPECT_EQ(call(a.t, "mute_guard_notification_state").value, "granted");
    EXPECT_EQ(call(a.t, "mute_guard_request_notification").value, "granted");
    EXPECT_EQ(call(a.t, "mute_guard_set_enabled", Json{{"enabled", true}}).value["notification_permission"], "granted");
    auto opened = call(a.t, "mute_guard_open_notification_settings");
    EXPECT_TRUE(opened.ok);
    EXPECT_TRUE(opened.value.is_null());
    bus.stop_server();
    // The earlier "granted" must not stick: once the owner has left the bus, the answer is
    // "unknown" again.
    EXPECT_EQ(call(a.t, "mute_guard_request_notification").value, "unknown");
  }
  if (old) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(MuteGuardCommands, StatusReadsSettingsOwnerAndSession) {
  struct Case {
    std::string name;
    bool files;  // no settings files at all otherwise
    std::string owner_tag;
    bool enrolled, armable;
  };
  // Each later row breaks one condition. A profile made by another embedder does not count as
  // enrolled, so the guard is not armable. Without settings files both switches read as off, so an
  // enrolled owner is not enough.
  const Case cases[] = {
      {"everything on", true, "wespeaker-ecapa512-lm", true, true},
      {"owner of another embedder", true, "wespeaker-resnet34", false, false},
      {"no settings files", false, "wespeaker-ecapa512-lm", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardApp a;
    if (c.files) {
      meeting_watcher::save_settings(a.home.data() / "mute_guard.json", true);
      meeting_watcher::save_settings(a.home.data() / "watcher.json", true);
    }
    db::SpeakerProfile owner;
    owner.id = owner.name = "__owner__";
    owner.embedding = {1.0f};
    owner.embedder_tag = c.owner_tag;
    ASSERT_TRUE(a.t.app->state()->db.lock()->upsert_speaker_profile(owner).ok());
    auto s = call(a.t, "mute_guard_status");
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.value["enabled"], c.files);
    EXPECT_EQ(s.value["watcher_enabled"], c.files);
    EXPECT_EQ(s.value["voiceprint_enrolled"], c.enrolled);
    EXPECT_EQ(s.value["armable"], c.armable);
    EXPECT_EQ(s.value["armed"], false) << "no recording runs";
  }
}

TEST(MuteGuardCommands, SnoozeSetsTheFlagArmedOrNot) {
  for (bool armed : {false, true}) {
    SCOPED_TRACE(armed);
    GuardApp a;
    a.t.app->state()->mute_guard.lock()->armed = armed;
    ::testing::internal::CaptureStderr();
    auto r = call(a.t, "mute_guard_snooze");
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
    auto st = a.seen();
    ASSERT_EQ(st.size(), 1u);
    // The armed flag is reported as it stood: snoozing sets its own flag and does not disarm. fmt
    // prints the bool as true or false, which matches JSON.
    EXPECT_EQ(json::dump(st[0]), fmt::format(R"({{"armed":{},"reason":null,"snoozed":true,"not_me_count":0}})", armed));
    EXPECT_NE(log.find("[mute-guard] snoozed for this meeting (user)"), std::string::npos);
    auto act = fs::read_file(a.home.logs() / "activation.jsonl");
    ASSERT_TRUE(act.ok());
    EXPECT_NE(act->find("reason=user"), std::string::npos);
    EXPECT_EQ(call(a.t, "mute_guard_status").value["snoozed"], true);
  }
}

}  // namespace
}  // namespace tq
