// The real built front end in the desktop window under a virtual display: module scripts
// load on the app's scheme, local storage works, a command is answered, a front-end event
// reaches the back end and a back-end event reaches the page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/window.hpp"
#include "app_fixture.hpp"
#include "support/webview_js.hpp"
#include "util/clock.hpp"

namespace tq::app {
namespace {

using testing::JsResult;
using testing::run_js;
using testing::spin_until;

TEST(WindowSmoke, BuiltFrontEndRunsInTheDesktopWindow) {
  if (!std::getenv("TQ_TEST_DISPLAY")) GTEST_SKIP() << "no virtual display (TQ_TEST_DISPLAY unset)";
  test::TempHome home;
  ASSERT_TRUE(window::init_toolkit());
  window::GtkMainThread main;
  App app(main, commands::build_registry());
  app_setup(app);
  app.frontend().listen("smoke://hello", [&app](const Json& p) { app.events().emit("smoke://reply", Json{{"echo", p}}); });
  auto win = window::MainWindow::create(app);
  ASSERT_TRUE(win.ok()) << win.error().chain();
  WebKitWebView* view = (*win)->view();

  int w = 0, h = 0;
  gtk_window_get_default_size(GTK_WINDOW((*win)->widget()), &w, &h);
  EXPECT_EQ(w, 1100);
  EXPECT_EQ(h, 720);

  // The page marks itself ready once its module ran and read the settings store, and its
  // first view has left its loading state.
  const testing::PageReady page_ready = testing::wait_ready(view, 15'000, "return document.documentElement.dataset.ready === '1' && "
                                                     "document.querySelector('[data-state]')?.dataset.state !== 'loading' ? '1' : '';");
  ASSERT_TRUE(page_ready) << page_ready.error;

  auto r = run_js(view, R"JS(
    const out = {};
    out.module = !!document.querySelector('script[type="module"][crossorigin]');
    out.drawn = document.getElementById('root').childElementCount > 0;
    out.state = document.querySelector('[data-state]')?.dataset.state;
    out.bg = getComputedStyle(document.body).backgroundColor;
    localStorage.setItem('tq.smoke', 'kept');
    out.storage = localStorage.getItem('tq.smoke');
    out.version = await window.__TQ__.invoke('plugin:app|version');
    out.refused = await window.__TQ__.invoke('plugin:window|set_size', {}).then(() => 'resolved', (e) => e);
    const reply = new Promise((resolve) => window.__TQ__.listen('smoke://reply', (e) => resolve(e.payload)));
    await new Promise((r) => setTimeout(r, 50));
    await window.__TQ__.emit('smoke://hello', { n: 7 });
    out.reply = await reply;
    return out;
  )JS");
  ASSERT_TRUE(spin_until([&] { return r->done; })) << "the page never answered";
  ASSERT_TRUE(r->error.empty()) << r->error;
  Json got = Json::parse(r->json);
  EXPECT_EQ(got["module"], true);
  EXPECT_EQ(got["drawn"], true);
  EXPECT_EQ(got["state"], "ready");
  EXPECT_EQ(got["storage"], "kept");
  EXPECT_EQ(got["version"], "0.2.9");
  EXPECT_EQ(got["refused"],
            "plugin:window|set_size not allowed: the capability `main-capability` does not grant it to window `main`");
  EXPECT_EQ(got["reply"], (Json{{"echo", {{"n", 7}}}}));
  EXPECT_TRUE(got["bg"] == "rgb(242, 245, 239)" || got["bg"] == "rgb(20, 36, 27)") << got["bg"];
}

}  // namespace
}  // namespace tq::app
