// The meeting page in the desktop window, driven by real pointer clicks (xdotool): a notes
// link reaches the desktop's opener and the window stays on the app's page; "Copy email"
// of the follow-up dialog reaches the X clipboard.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <fstream>
#include <sstream>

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

// Runs in two halves over one window. A meeting is saved through the command registry, the page
// opens it, and a click on its link must run the opener script, found through a changed PATH,
// which leaves the address in a file. The second half clicks through the follow-up dialog and
// reads the clipboard back. PATH has to be changed before the click and put back on each way out
// after the link check. Waits go through spin_until, which lets the GTK main loop run meanwhile.
TEST(WindowMeeting, LinksOpenOutsideAndCopyReachesTheClipboard) {
  if (!std::getenv("TQ_TEST_DISPLAY")) GTEST_SKIP() << "no virtual display (TQ_TEST_DISPLAY unset)";
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  // Unlike xdotool, a missing xclip does not skip the test here: the link half still runs, and
  // only the clipboard half is dropped.
  const bool have_xclip = std::system("command -v xclip >/dev/null 2>&1") == 0;
  test::TempHome home;
  std::filesystem::create_directories(home.data());
  std::ofstream(home.data() / "settings.json") << R"({"hasOnboarded":true,"educatedSearch":true})";
  // The desktop's opener is a stand-in that notes what it was asked to open.
  auto bin = home.root / "bin";
  std::filesystem::create_directories(bin);
  auto opened = home.root / "opened.txt";
  {
    std::ofstream f(bin / "xdg-open");
    // Appending keeps each opened address on its own line, so a second call would not hide the
    // first.
    f << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  }
  // Without the execute bit a PATH lookup would pass over the script. The inner scope has closed
  // the stream by now, so its text is fully written.
  chmod((bin / "xdg-open").c_str(), 0755);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  ASSERT_TRUE(window::init_toolkit());
  window::GtkMainThread main;
  App app(main, commands::build_registry());
  app_setup(app);
  // A meeting with a link in its notes, saved through the store before the page loads.
  std::atomic<bool> saved{false};
  std::atomic<bool> saved_ok{false};
  Json meeting = {{"id", "0b6f7c1e-7d3a-4d1b-9c55-1e2f3a4b5c6d"}, {"title", "Link check"}, {"started_at", 1760000000},
                  {"ended_at", 1760000600}, {"transcript", "You: see the doc"}, {"raw_notes", ""},
                  {"enhanced_notes", "## Links\n- Read the [plan](https://plans.example.com/q3) today"}, {"linked_event_id", nullptr}};
  ASSERT_TRUE(commands::dispatch_command(app.registry(), app, "save_meeting", Json{{"meeting", meeting}}, [&](commands::Outcome o) {
    // The result is stored before the flag the test waits on, so whoever sees saved also sees the
    // right saved_ok.
    saved_ok = o.ok;
    saved = true;
  }));
  ASSERT_TRUE(spin_until([&] { return saved.load(); }));
  ASSERT_TRUE(saved_ok.load());
  auto win = window::MainWindow::create(app);
  ASSERT_TRUE(win.ok()) << win.error().chain();
  WebKitWebView* view = (*win)->view();

  ASSERT_TRUE(testing::wait_ready(view));

  Json at = js(view, std::string(kUntil) + R"JS(
    const row = await until(() => [...document.querySelectorAll('[data-testid="meeting-list"] button')].find((b) => b.textContent.includes('Link check')));
    row.click();
    const a = await until(() => document.querySelector('.notes a'));
    return await settled(a);
  )JS");
  click_at(view, at);
  auto read_file = [](const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  // Until the script has run there is no file; read_file then gives an empty string and the wait
  // goes on.
  EXPECT_TRUE(spin_until([&] { return read_file(opened).find("https://plans.example.com/q3") != std::string::npos; }))
      << "the opener got: " << read_file(opened);
  // The condition is never true, so this just runs the main loop for 300 ms, time for a wrong
  // navigation to show in the address.
  spin_until([] { return false; }, 300);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)).rfind("tarnquill://", 0), 0u) << webkit_web_view_get_uri(view);

  if (!have_xclip) {
    // GTEST_SKIP returns from the test, so PATH must be restored before it.
    setenv("PATH", old_path.c_str(), 1);
    GTEST_SKIP() << "xclip is not installed: the clipboard half is not checked";
  }
  Json copy_at = js(view, std::string(kUntil) + R"JS(
    button('Draft follow-up email').click();
    await until(() => document.querySelector('[data-testid="followup-dialog"]'));
    const copy = await until(() => [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent.trim() === 'Copy email'));
    return await settled(copy);
  )JS");
  click_at(view, copy_at);
  // The label change is the page's sign that the copy went through; reading the clipboard sooner
  // could find it empty or stale.
  js(view, std::string(kUntil) + "await until(() => button('Copied')); return null;");
  std::string clip = read_clipboard();
  // No model here: the back end's template draft.
  EXPECT_EQ(clip.rfind("To: \nSubject: Follow-up: Link check\n\nHi everyone,", 0), 0u) << clip;
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace tq::app
