// Duvez-Ureved armed from the Recording settings of the desktop window, with a tray icon on a
// status-notifier host of the test's own: it buffers the sound server's default input (the
// null sink's monitor), and a new buffer length chosen while armed re-arms it at that length.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <fstream>

#include "app/tray.hpp"
#include "app/window.hpp"
#include "app_fixture.hpp"
#include "support/private_bus.hpp"
#include "support/webview_js.hpp"
#include "util/clock.hpp"

namespace tq::app {
namespace {

using testing::JsResult;
using testing::kUntil;
using testing::run_js;
using testing::spin_until;

// Drives the settings page by script and checks each step against the back end's own status, so
// the page's wording alone never passes the test. The page helper runs a script and returns its
// answer, or a null Json after recording a failure; retro_status dispatches the command of that
// name directly. The order matters: bus and watcher, then toolkit, app and window, then the tray,
// and arming once the tray has found its host. Arming, the new length and disarming follow on the
// same window, each building on the state the last one left.
Json page(WebKitWebView* view, const std::string& body) {
  auto r = run_js(view, std::string(kUntil) + body);
  // The 60 seconds outlast the waits the scripts below name (at most 20 seconds), so a stuck step
  // normally comes back as the page's own error.
  EXPECT_TRUE(spin_until([&] { return r->done; }, 60'000)) << "no answer from the page";
  EXPECT_TRUE(r->error.empty()) << r->error;
  return r->json.empty() || !r->error.empty() ? Json() : Json::parse(r->json);
}

// Hands back the outcome's value without looking at its ok flag, so callers judge the fields
// themselves. It spins the main loop until the answer is in, and may be called from inside another
// spin_until condition, as the polls below do.
Json retro_status(App& app) {
  std::atomic<bool> done{false};
  Json out;
  EXPECT_TRUE(commands::dispatch_command(app.registry(), app, "retro_status", Json::object(), [&](commands::Outcome o) {
    out = std::move(o.value);
    done = true;
  }));
  EXPECT_TRUE(spin_until([&] { return done.load(); }));
  return out;
}

TEST(WindowRetro, ArmsOverTheDefaultInputAndTakesANewLengthWhileArmed) {
  if (!std::getenv("TQ_TEST_DISPLAY")) GTEST_SKIP() << "no virtual display (TQ_TEST_DISPLAY unset)";
  if (!std::getenv("TQ_TEST_PULSE")) {
    std::fprintf(stderr, "[window-retro] skipped: no sound server (TQ_TEST_PULSE unset)\n");
    GTEST_SKIP() << "no sound server (TQ_TEST_PULSE unset): there is no input to buffer";
  }
  // The bus first: the toolkit and the tray must talk to it, not to the session's.
  test::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  // The watcher has to be on the bus before the tray starts, since the tray's readiness, checked
  // below, depends on finding a host.
  ASSERT_TRUE(bus.run_python(test::kStatusNotifierWatcher));
  test::TempHome home;
  std::filesystem::create_directories(home.data());
  std::filesystem::create_directories(home.root / "cache");
  std::ofstream(home.data() / "settings.json") << R"({"hasOnboarded":true,"educatedSearch":true})";

  ASSERT_TRUE(window::init_toolkit());
  window::GtkMainThread main;
  App app(main, commands::build_registry());
  app_setup(app);
  auto win = window::MainWindow::create(app);
  ASSERT_TRUE(win.ok()) << win.error().chain();
  WebKitWebView* view = (*win)->view();
  // The tray takes the window's widget, so the window must exist first.
  tray::start(app, (*win)->widget());
  ASSERT_TRUE(spin_until([] { return tray::retro_indicator_ready(); }, 5000)) << "the tray icon found no host";

  ASSERT_TRUE(testing::wait_ready(view));

  // The script waits for either the armed mark or the error text, so a refused arming returns its
  // reason at once instead of running into the 20-second limit.
  Json armed = page(view, R"JS(
    (await until(() => button('Settings'))).click();
    const tab = await until(() => [...document.querySelectorAll('[role="tab"]')].find((b) => b.textContent.trim() === 'Recording'));
    tab.click();
    (await until(() => document.querySelector('[data-section="retro"] [role="switch"]'))).click();
    const arm = await until(() => [...document.querySelectorAll('[data-dialog="retro-explainer"] button, [role="dialog"] button')].find((b) => b.textContent.trim() === 'Arm Duvez-Ureved'));
    arm.click();
    await until(() => document.querySelector('[data-section="retro"][data-armed="1"]') || document.querySelector('[data-testid="arm-error"]'), 20000);
    const error = document.querySelector('[data-testid="arm-error"]');
    return { armed: !!document.querySelector('[data-section="retro"][data-armed="1"]'), error: error ? error.textContent : null };
  )JS");
  ASSERT_EQ(armed["armed"], true) << armed.dump();
  Json st = retro_status(app);
  EXPECT_EQ(st["armed"], true) << st.dump();
  // The settings written above name no length, so 10 is what arming uses when nothing was chosen.
  EXPECT_EQ(st["buffer_min"], 10) << st.dump();
  // Armed does not yet mean filled: the count starts from nothing and grows as sound arrives, so
  // it is polled. A missing field counts as 0 and keeps the wait going.
  EXPECT_TRUE(spin_until([&] { return retro_status(app).value("buffered_ms", 0) > 0; }, 10'000))
      << "nothing buffered from the default input";
  // Lets running animations end, plus 400 ms, so the snapshot does not catch the dialog half
  // faded. A cancelled animation rejects its promise, which the catch turns into a plain finish.
  page(view, "await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null))); await new Promise((r) => setTimeout(r, 400)); return null;");
  EXPECT_TRUE(testing::snapshot_png(view, testing::screenshots_dir() / "desktop-retro-armed.png"));

  // A new length while armed: the page re-arms, and the ring is the new length.
  page(view, R"JS(
    const select = document.querySelector('[data-section="retro"] select');
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, '15');
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await until(() => document.querySelector('[data-section="retro"]').textContent.includes('armed (last 15 min)'), 15000);
    return null;
  )JS");
  // The page already shows 15 minutes here; this waits for the back end to report the same.
  EXPECT_TRUE(spin_until([&] { return retro_status(app).value("buffer_min", 0) == 15; }, 10'000));
  st = retro_status(app);
  EXPECT_EQ(st["armed"], true) << st.dump();
  // The capacity is in milliseconds: 15 * 60,000 = 900,000 normally, or 5 * 60,000 = 300,000 when
  // the status says the buffer was cut for memory. The reported buffer_min is 15 in both cases.
  EXPECT_EQ(st["capacity_ms"].get<int64_t>(), (st.value("halved_for_memory", false) ? 5 : 15) * 60'000) << st.dump();

  // Waits for the page to show the disarmed state, so the status read next is not taken while the
  // click is still being handled.
  page(view, "(await until(() => button('Disarm'))).click(); await until(() => document.querySelector('[data-section=\"retro\"][data-armed=\"0\"]')); return null;");
  EXPECT_EQ(retro_status(app)["armed"], false);
  // Stopped while the app, the window and the bus still exist; they are destroyed as the test
  // returns, the bus after the others.
  tray::stop();
}

}  // namespace
}  // namespace tq::app
