// The settings overlay in the desktop window: the dictionary's refresh stamp lives in the
// web view's local storage and survives a restart of the window; "Copy diagnostics",
// clicked with a real pointer (xdotool), reaches the X clipboard (read with xclip).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>

#include "app/window.hpp"
#include "app_fixture.hpp"
#include "support/webview_js.hpp"
#include "util/clock.hpp"

namespace tq::app {
namespace {

using testing::click_at;
using testing::js;
using testing::JsResult;
using testing::kUntil;
using testing::read_clipboard;
using testing::run_js;
using testing::spin_until;

// A window on the app, with its page ready.
Result<std::unique_ptr<window::MainWindow>> open_ready(App& app) {
  // A failed create goes back to the caller as it is, so the test can print the whole error chain;
  // the view is only touched once a window exists.
  auto win = window::MainWindow::create(app);
  if (!win.ok()) return win;
  WebKitWebView* view = (*win)->view();
  testing::wait_ready(view);
  return win;
}

TEST(WindowSettings, RefreshStampSurvivesARestartAndDiagnosticsReachTheClipboard) {
  if (!std::getenv("TQ_TEST_DISPLAY")) GTEST_SKIP() << "no virtual display (TQ_TEST_DISPLAY unset)";
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  test::TempHome home;
  std::filesystem::create_directories(home.data());
  // Written before the App is built, so whatever reads the settings first already finds them.
  std::ofstream(home.data() / "settings.json") << R"({"hasOnboarded":true,"educatedSearch":true})";
  ASSERT_TRUE(window::init_toolkit());
  // Declared before app, which is built on it, and so destroyed after it.
  window::GtkMainThread main;
  App app(main, commands::build_registry());
  app_setup(app);

  {
    // The inner scope ends the first window while the App lives on, so the restart is a second
    // window over the same App and the same home folder.
    auto win = open_ready(app);
    ASSERT_TRUE(win.ok()) << win.error().chain();
    js((*win)->view(), "localStorage.setItem('dict.lastRefreshMs', '1760000000123'); return null;");
  }
  // The predicate never holds, so this only runs the main loop for the full limit between the two
  // windows.
  spin_until([] { return false; }, 300);
  auto win = open_ready(app);
  ASSERT_TRUE(win.ok()) << win.error().chain();
  WebKitWebView* view = (*win)->view();
  // The stamp was stored as text, so the expected value is a JSON string and not a number.
  EXPECT_EQ(js(view, "return localStorage.getItem('dict.lastRefreshMs');"), Json("1760000000123"));

  // The storage checks have already run here, so a missing xclip gives up only the clipboard part.
  if (std::system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip is not installed: the clipboard half is not checked";
  // The placeholder path must be gone and the scroll settled before the centre is measured,
  // because a later layout change would move the button away from the point that is clicked.
  Json at = js(view, std::string(kUntil) + R"JS(
    button('Settings').click();
    const tab = await until(() => [...document.querySelectorAll('[role="tab"]')].find((b) => b.textContent.trim() === 'Privacy'));
    tab.click();
    const copy = await until(() => document.querySelector('[data-testid="copy-diagnostics"]'));
    await until(() => !document.body.textContent.includes('log lives at …'));
    copy.scrollIntoView({ block: 'center' });
    await new Promise((r) => setTimeout(r, 100));
    return centre(copy);
  )JS");
  click_at(view, at);
  // Waiting for the button to read "Copied" keeps the clipboard from being read before the page
  // has handled the click.
  js(view, std::string(kUntil) + "await until(() => button('Copied')); return null;");
  std::string clip = read_clipboard();
  // rfind with position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(clip.rfind("Tarnquill diagnostics (copied by you; nothing was sent)\napp_version: ", 0), 0u) << clip;
  EXPECT_NE(clip.find("session log tail (last 200 lines):"), std::string::npos) << clip;
}

}  // namespace
}  // namespace tq::app
