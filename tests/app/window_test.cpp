// The desktop window under the test display: it loads the front end from the app's
// scheme, a command round-trips through the bridge, an event reaches a page listener, and
// navigation off the app's scheme is refused.
#include "app/window.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "app_fixture.hpp"

namespace tq::app {
namespace {

struct JsResult {
  bool done = false;
  std::string json;  // the value as JSON, or "error: ..." when the script threw
};

void on_js(GObject* src, GAsyncResult* res, gpointer p) {
  auto* r = static_cast<JsResult*>(p);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
  if (!v) {
    r->json = std::string("error: ") + (err ? err->message : "?");
    if (err) g_error_free(err);
  } else {
    char* j = jsc_value_to_json(v, 0);
    r->json = j ? j : "undefined";
    g_free(j);
    g_object_unref(v);
  }
  r->done = true;
}

// Pumps the main loop until pred() or the time-out.
template <typename P>
bool pump_until(P pred, int64_t ms = 10'000) {
  int64_t until = mono_ms() + ms;
  while (!pred() && mono_ms() < until) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  return pred();
}

std::string js(WebKitWebView* view, const char* body) {
  JsResult r;
  webkit_web_view_call_async_javascript_function(view, body, -1, nullptr, nullptr, nullptr, nullptr, on_js, &r);
  pump_until([&] { return r.done; });
  return r.done ? r.json : "timeout";
}

TEST(Window, LoadsTheBuiltInPageRoundTripsACommandAndReceivesAnEvent) {
  const char* d = std::getenv("TQ_TEST_DISPLAY");
  if (!d || !*d) GTEST_SKIP() << "no test display (TQ_TEST_DISPLAY is not set)";
  test::TempHome home;
  ASSERT_TRUE(window::init_toolkit());
  window::GtkMainThread main;
  commands::Registry r = commands::build_registry();
  r.add({"echo", commands::Mode::async, {commands::any("v")},
         [](commands::Ctx&, const commands::Args& a) { return commands::Outcome::resolve(a.json("v")); }});
  // The window is the one the context describes, with its icon.
  AppContext ctx = generate_app_context().value();
  ctx.main_window.title = "Probe";
  ctx.main_window.width = 1234;
  App app(main, std::move(r), ctx);
  app_setup(app);
  auto win = window::MainWindow::create(app);
  ASSERT_TRUE(win.ok()) << win.error().chain();
  WebKitWebView* view = (*win)->view();
  GtkWindow* gw = GTK_WINDOW((*win)->widget());
  EXPECT_STREQ(gtk_window_get_title(gw), "Probe");
  int width = 0, height = 0;
  gtk_window_get_default_size(gw, &width, &height);
  EXPECT_EQ(width, 1234);
  EXPECT_NE(gtk_window_get_icon(gw), nullptr);

  // The front end reads its settings through the bridge once loaded.
  std::string ready;
  pump_until([&] {
    if (webkit_web_view_is_loading(view)) return false;
    ready = js(view, "return document.documentElement.dataset.ready === '1' ? document.querySelector('[data-state]').dataset.state : ''");
    return ready != "\"\"";
  });
  EXPECT_EQ(ready, "\"ready\"");
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "tarnquill://app/index.html");

  EXPECT_EQ(js(view, "return await window.__TQ__.invoke('echo', {v: {a: [1, 'x']}})"), R"({"a":[1,"x"]})");
  EXPECT_EQ(js(view, "try { await window.__TQ__.invoke('echo', {}); return 'resolved' } catch (e) { return e }"),
            "\"invalid args `v` for command `echo`: missing required key `v`\"");
  EXPECT_EQ(js(view, "try { await window.__TQ__.invoke('no_such_command'); return 'resolved' } catch (e) { return e }"),
            "\"unknown command `no_such_command`\"");
  EXPECT_EQ(js(view, "let v = 1; for (let i = 0; i < 300; i++) v = {v}; "
                     "try { await window.__TQ__.invoke('echo', {v}); return 'resolved' } catch (e) { return e }"),
            "\"malformed IPC message: nesting deeper than 256 levels\"");

  js(view, "window.__got = null; await window.__TQ__.listen('test://ping', e => { window.__got = e.payload }); return 1");
  std::thread([&app] { app.events().emit("test://ping", Json{{"n", 2}}); }).join();
  std::string got;
  pump_until([&] {
    got = js(view, "return window.__got");
    return got != "null";
  });
  EXPECT_EQ(got, R"({"n":2})");
  // The page's listener is known to the back end, and a question to the page is taken.
  EXPECT_TRUE(app.page_listeners().any("test://ping"));
  EXPECT_FALSE(app.page_listeners().any("test://nobody"));
  int taken = -1;
  (*win)->ask_page("test://ping", [&](bool t) { taken = t; });
  pump_until([&] { return taken != -1; });
  EXPECT_EQ(taken, 1);

  js(view, "window.location.href = 'http://127.0.0.1:9/elsewhere'; return 1");
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(2000);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "tarnquill://app/index.html");
}

}  // namespace
}  // namespace tq::app
