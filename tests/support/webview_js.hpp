#pragma once
// Driving the page of a desktop-window test: running scripts in it from the GTK loop and
// clicking it with real X input (xdotool).
#include <cairo.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "util/clock.hpp"
#include "util/json.hpp"

namespace tq::testing {

// Runs the GTK loop until done() or the time-out.
inline bool spin_until(const std::function<bool()>& done, int timeout_ms = 15'000) {
  int64_t until = mono_ms() + timeout_ms;
  while (!done() && mono_ms() < until) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  return done();
}

struct JsResult {
  bool done = false;
  std::string json;
  std::string error;
};

// Calls an async function body in the page; the answer arrives on the GTK loop.
inline std::shared_ptr<JsResult> run_js(WebKitWebView* view, const std::string& body) {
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

// Runs a script and waits for its answer, failing the test when it throws or never answers.
inline Json js(WebKitWebView* view, const std::string& body) {
  auto r = run_js(view, body);
  EXPECT_TRUE(spin_until([&] { return r->done; })) << "no answer from the page";
  EXPECT_TRUE(r->error.empty()) << r->error;
  return r->json.empty() ? Json() : Json::parse(r->json);
}

// Helpers put in front of a script: wait for a condition, find a button by its text, and
// the centre of an element.
inline constexpr const char* kUntil = R"JS(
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
  // The page's later answers can still move things: click where the element has stayed put.
  const settled = async (el) => {
    let last = '', same = 0;
    for (let i = 0; i < 100 && same < 5; i++) {
      const now = JSON.stringify(centre(el));
      same = now === last ? same + 1 : 0;
      last = now;
      await new Promise((r) => setTimeout(r, 100));
    }
    return centre(el);
  };
)JS";

inline void xdotool(const std::string& args) {
  std::string cmd = "xdotool " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A real click at a point of the page, in screen coordinates.
inline void click_at(WebKitWebView* view, const Json& at) {
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &ox, &oy);
  xdotool("mousemove --sync " + std::to_string(ox + at["x"].get<int>()) + " " + std::to_string(oy + at["y"].get<int>()) + " click 1");
}

// Reads the X clipboard with xclip while the GTK loop keeps serving it.
inline std::string read_clipboard() {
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

// Where the browser tests keep their screenshots: $TQ_SCREENSHOTS, else the build folder's
// ui-screenshots.
inline std::filesystem::path screenshots_dir() {
  if (const char* d = std::getenv("TQ_SCREENSHOTS"); d && *d) return d;
  if (const char* b = std::getenv("TQ_BUILD_DIR"); b && *b) return std::filesystem::path(b) / "ui-screenshots";
  // ctest runs a test in its build folder's tests/: the folder holding CMakeCache.txt is the build.
  auto here = std::filesystem::current_path();
  for (auto p = here; !p.empty() && p != p.root_path(); p = p.parent_path())
    if (std::filesystem::exists(p / "CMakeCache.txt")) return p / "ui-screenshots";
  return here / "ui-screenshots";
}

// Waits until the page has loaded and read its settings (or `probe` answers "1"): scripts
// run in it only after that. False with the page's last error when it never got there.
struct PageReady {
  bool ok = false;
  std::string error;
  explicit operator bool() const { return ok; }
};
inline PageReady wait_ready(WebKitWebView* view, int timeout_ms = 15'000,
                            const char* probe = "return document.documentElement.dataset.ready || '';") {
  std::shared_ptr<JsResult> ready;
  const bool ok = spin_until([&] {
    if (ready && ready->done && ready->json == "\"1\"") return true;
    if (!ready || ready->done) ready = run_js(view, probe);
    return false;
  }, timeout_ms);
  return {ok, ready ? ready->error : std::string()};
}

// The visible part of the page as a PNG.
inline bool snapshot_png(WebKitWebView* view, const std::filesystem::path& file) {
  struct Shot {
    bool done = false;
    bool ok = false;
    std::string path;
  } shot{false, false, file.string()};
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* s = static_cast<Shot*>(p);
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (surface) {
          s->ok = cairo_surface_write_to_png(surface, s->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        s->done = true;
      },
      &shot);
  spin_until([&] { return shot.done; });
  return shot.ok;
}

}  // namespace tq::testing
