// The home view and the Recording settings in the desktop window, with real X input
// (xdotool): the shortcut capture reads a real key press as WebKitGTK reports it, and
// focusing the window again refreshes the upcoming meetings.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "app/window.hpp"
#include "app_fixture.hpp"
#include "support/webview_js.hpp"
#include "util/clock.hpp"

// From GDK's X11 backend, declared here: its header pulls in Xlib's macros (Status, None),
// which clash with ours.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace tq::app {
namespace {

using testing::click_at;
using testing::js;
using testing::JsResult;
using testing::kUntil;
using testing::run_js;
using testing::spin_until;
using testing::xdotool;

// What the page asked of the stand-ins below.
std::mutex seen_mu;
std::vector<std::string> hotkeys;
std::atomic<int> account_reads{0};

TEST(WindowHome, ShortcutCaptureAndFocusRefresh) {
  if (!std::getenv("TQ_TEST_DISPLAY")) GTEST_SKIP() << "no virtual display (TQ_TEST_DISPLAY unset)";
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  test::TempHome home;
  std::filesystem::create_directories(home.data());
  std::ofstream(home.data() / "settings.json") << R"({"hasOnboarded":true,"educatedSearch":true,"retroRecordEnabled":true})";

  ASSERT_TRUE(window::init_toolkit());
  window::GtkMainThread main;
  commands::Registry registry = commands::build_registry();
  // The shortcut is only noted, never registered, so the key press stays with the page.
  registry.add({"retro_set_hotkey", commands::Mode::sync, {commands::text("hotkey")}, [](commands::Ctx&, const commands::Args& a) {
                  std::lock_guard<std::mutex> l(seen_mu);
                  hotkeys.push_back(a.text("hotkey"));
                  return commands::Outcome::reject("noted only");
                }});
  registry.add({"calendar_list_accounts", commands::Mode::sync, {}, [](commands::Ctx&, const commands::Args&) {
                  account_reads++;
                  return commands::Outcome::resolve(Json::array());
                }});
  App app(main, std::move(registry));
  app_setup(app);
  auto win = window::MainWindow::create(app);
  ASSERT_TRUE(win.ok()) << win.error().chain();
  WebKitWebView* view = (*win)->view();
  GtkWidget* top = (*win)->widget();

  ASSERT_TRUE(testing::wait_ready(view));
  js(view, std::string(kUntil) + "await until(() => document.querySelector('[data-upcoming=\"disconnected\"]')); return null;");

  // Focus elsewhere and back: the home view asks the calendar again.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(other), 200, 100);
  gtk_widget_show_all(other);
  spin_until([&] { return gtk_widget_get_mapped(other) && gtk_widget_get_mapped(top); }, 3000);
  spin_until([] { return false; }, 300);
  auto xid = [](GtkWidget* w) { return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(w))); };
  xdotool("windowfocus --sync " + xid(other));
  spin_until([] { return false; }, 300);
  int before = account_reads.load();
  xdotool("windowfocus --sync " + xid(top));
  EXPECT_TRUE(spin_until([&] { return account_reads.load() > before; }, 5000)) << "no refresh after the window regained focus";
  gtk_widget_destroy(other);

  // The shortcut capture, fed a real key press.
  Json at = js(view, std::string(kUntil) + R"JS(
    button('Settings').click();
    (await until(() => document.querySelector('[role="tab"][data-tab-id="recording"]'))).click();
    const change = await until(() => button('Change'));
    change.click();
    const capture = await until(() => document.querySelector('[data-testid="shortcut-capture"]'));
    return centre(capture);
  )JS");
  click_at(view, at);
  xdotool("key --clearmodifiers ctrl+alt+super+r");
  EXPECT_TRUE(spin_until([&] {
    std::lock_guard<std::mutex> l(seen_mu);
    return !hotkeys.empty();
  }, 5000));
  std::lock_guard<std::mutex> l(seen_mu);
  ASSERT_EQ(hotkeys.size(), 1u);
  EXPECT_EQ(hotkeys[0], "ctrl+alt+super+KeyR");
}

}  // namespace
}  // namespace tq::app
