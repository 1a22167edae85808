// The settings overlay in the desktop window: the dictionary's refresh stamp lives in the
// web view's local storage and survives a restart of the window; "Copy diagnostics",
// clicked with a real pointer (xdotool), reaches the X clipboard (read with xclip).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>

#include "app/window.hpp"
#include "app_fixture.hpp"
#include "util/clock.hpp"

namespace tq::app {
namespace {

bool spin_until(const std::function<bool()>& done, int timeout_ms = 15'000) {
  int64_t until = mono_ms() + timeout_ms;
  while (!done() && mono_ms() < until) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  return done();
}

struct JsResult {
  bool done = false;
  std::string json;
  std::string error;
};

std::shared_ptr<JsResult> run_js(WebKitWebView* view, const std::string& body) {
  auto out = std::make_shared<JsResult>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* holder = static_cast<std::shared_ptr<JsResult>*>(p);
        JsResult& r = **holder;
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v) {
          char* j = jsc_value_to_json(v, 0);
          r.json = j ? j : "null";
          g_free(j);
          g_object_unref(v);
        } else {
          r.error = err ? err->message : "unknown error";
          if (err) g_error_free(err);
        }
        r.done = true;
        delete holder;
      },
      new std::shared_ptr<JsResult>(out));
  return out;
}

Json js(WebKitWebView* view, const std::string& body) {
  auto r = run_js(view, body);
  EXPECT_TRUE(spin_until([&] { return r->done; })) << "no answer from the page";
  EXPECT_TRUE(r->error.empty()) << r->error;
  return r->json.empty() ? Json() : Json::parse(r->json);
}

const char* kUntil = R"JS(
  const until = async (f, ms = 10000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = f();
      if (v) return v;
      if (Date.now() > end) throw new Error('timed out waiting for ' + f);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  const button = (name) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === name);
  const centre = (el) => { const r = el.getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }; };
)JS";

// A real click at a point of the page, in screen coordinates.
void click_at(WebKitWebView* view, const Json& at) {
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &ox, &oy);
  std::string cmd = "xdotool mousemove --sync " + std::to_string(ox + at["x"].get<int>()) + " " +
                    std::to_string(oy + at["y"].get<int>()) + " click 1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Reads the X clipboard with xclip while the GTK loop keeps serving it.
std::string read_clipboard() {
  gchar* argv[] = {g_strdup("xclip"), g_strdup("-o"), g_strdup("-selection"), g_strdup("clipboard"), nullptr};
  GPid pid = 0;
  gint out_fd = -1;
  GError* err = nullptr;
  bool ok = g_spawn_async_with_pipes(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid, nullptr, &out_fd, nullptr, &err);
  for (auto* a : argv) g_free(a);
  if (!ok) {
    if (err) g_error_free(err);
    return "";
  }
  bool exited = false;
  g_child_watch_add(pid, [](GPid p, gint, gpointer d) { *static_cast<bool*>(d) = true; g_spawn_close_pid(p); }, &exited);
  spin_until([&] { return exited; }, 5000);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out_fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out_fd);
  return text;
}

// A window on the app, with its page ready.
Result<std::unique_ptr<window::MainWindow>> open_ready(App& app) {
  auto win = window::MainWindow::create(app);
  if (!win.ok()) return win;
  WebKitWebView* view = (*win)->view();
  std::shared_ptr<JsResult> ready;
  spin_until([&] {
    if (ready && ready->done && ready->json == "\"1\"") return true;
    if (!ready || ready->done) ready = run_js(view, "return document.documentElement.dataset.ready || '';");
    return false;
  });
  return win;
}

TEST(WindowSettings, RefreshStampSurvivesARestartAndDiagnosticsReachTheClipboard) {
  if (!std::getenv("TQ_TEST_DISPLAY")) GTEST_SKIP() << "no virtual display (TQ_TEST_DISPLAY unset)";
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  test::TempHome home;
  std::filesystem::create_directories(home.data());
  std::ofstream(home.data() / "settings.json") << R"({"hasOnboarded":true,"educatedSearch":true})";
  ASSERT_TRUE(window::init_toolkit());
  window::GtkMainThread main;
  App app(main, commands::build_registry());
  app_setup(app);

  {
    auto win = open_ready(app);
    ASSERT_TRUE(win.ok()) << win.error().chain();
    js((*win)->view(), "localStorage.setItem('dict.lastRefreshMs', '1760000000123'); return null;");
  }
  spin_until([] { return false; }, 300);
  auto win = open_ready(app);
  ASSERT_TRUE(win.ok()) << win.error().chain();
  WebKitWebView* view = (*win)->view();
  EXPECT_EQ(js(view, "return localStorage.getItem('dict.lastRefreshMs');"), Json("1760000000123"));

  if (std::system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip is not installed: the clipboard half is not checked";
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
  js(view, std::string(kUntil) + "await until(() => button('Copied')); return null;");
  std::string clip = read_clipboard();
  EXPECT_EQ(clip.rfind("Tarnquill diagnostics (copied by you; nothing was sent)\napp_version: ", 0), 0u) << clip;
  EXPECT_NE(clip.find("session log tail (last 200 lines):"), std::string::npos) << clip;
}

}  // namespace
}  // namespace tq::app
