// The front end's side of the back end: the capability, the shell functions, the key-value
// store shared with the back end's settings reader, the application context and the
// embedded front end served over loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <regex>

#include "app/assets.hpp"
#include "app/capability.hpp"
#include "app/context.hpp"
#include "app/loopback.hpp"
#include "app/settings_store.hpp"
#include "app_fixture.hpp"
#include "platform/paths.hpp"
#include "platform/settings.hpp"
#include "util/fs.hpp"

namespace tq::app {
namespace {

using commands::Outcome;

// Runs a command through the real registry and dispatcher; answers its outcome.
Outcome call(test::TestApp& t, const std::string& name, Json args) {
  // A promise cannot be copied, so a shared pointer lets both the posted task and the answer
  // callback hold it, and keeps it alive if the answer comes after the task has ended.
  auto p = std::make_shared<std::promise<Outcome>>();
  auto f = p->get_future();
  // `name` is copied and `args` moved into the task; `mutable` is what allows `args` to be moved
  // on to the dispatcher. Capturing `t` by reference is fine because this function waits for the
  // outcome before it returns.
  t.main.post([&t, name, args = std::move(args), p]() mutable {
    bool handled = commands::dispatch_command(t.app->registry(), *t.app, name, std::move(args),
                                              [p](Outcome o) { p->set_value(std::move(o)); });
    // Relies on the dispatcher not calling back when it answers false, because setting a promise
    // twice throws.
    if (!handled) p->set_value(Outcome::reject("unhandled"));
  });
  // Blocks until the outcome is set, so consecutive calls in a test run strictly one after
  // another. A command that keeps its callback without ever calling it would hang the test.
  return f.get();
}

TEST(Capability, GrantsTheListAndRefusesTheRestWithTheAccessError) {
  // Pins the size of the list, so granting or withdrawing a function means changing this number as
  // well.
  EXPECT_EQ(capability::allowed_functions().size(), 129u);
  struct Case {
    const char* window;
    const char* command;
    bool allowed;
  };
  // The match is exact: a trailing space or a capital letter turns a granted name into a refused
  // one. The last row asks for a granted function from another window, so a grant belongs to a
  // window and not just to a name.
  const Case cases[] = {
      {"main", "plugin:store|get", true},
      {"main", "plugin:event|emit", true},
      {"main", "plugin:window|internal_toggle_maximize", true},
      {"main", "plugin:app|version", true},
      {"main", "list_meetings", true},  // the application's own commands are not shell functions
      {"main", "plugin:window|set_size", false},
      {"main", "plugin:window|set_focus", false},
      {"main", "plugin:window|close", false},
      {"main", "plugin:dialog|message", false},
      {"main", "plugin:global-shortcut|register", false},
      {"main", "plugin:store|get ", false},
      {"main", "plugin:Store|get", false},
      {"other", "plugin:store|get", false},
  };
  for (const Case& k : cases) {
    Status st = capability::check(k.window, k.command);
    EXPECT_EQ(st.ok(), k.allowed) << k.window << " " << k.command;
    if (!st.ok()) {
      EXPECT_NE(st.error().message().find("not allowed"), std::string::npos);
    }
  }
}

TEST(ShellFunctions, DispatchedThroughTheCapability) {
  // Must come before `t`, so that the home is in place when the application is built and outlives
  // it.
  test::TempHome home;
  test::TestApp t{commands::build_registry()};
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    const char* answer;  // exact value or error text
  };
  // Answers are JSON text, hence the inner quotes around strings. The refusals come from different
  // stages: `set_size` and `message` stop at the capability, `append` gets past it but has no
  // implementation here, and the bad event name and store path are rejected by the functions
  // themselves.
  const Case cases[] = {
      {"plugin:app|version", "{}", true, "\"0.2.9\""},
      {"plugin:app|name", "{}", true, "\"Tarnquill\""},
      {"plugin:app|identifier", "{}", true, "\"com.tarnquill.app\""},
      {"plugin:event|listen", R"({"event":"audio://watchdog","handler":4})", true, "4"},
      {"plugin:event|listen", R"({"event":"bad name!","handler":4})", false,
       "\"invalid event name `bad name!`: use letters, digits, `-`, `/`, `:` and `_`\""},
      {"plugin:path|basename", R"({"path":"/a/b/c.wav"})", true, "\"c.wav\""},
      {"plugin:window|set_size", "{}", false,
       "\"plugin:window|set_size not allowed: the capability `main-capability` does not grant it to window `main`\""},
      {"plugin:dialog|message", R"({"message":"hi"})", false,
       "\"plugin:dialog|message not allowed: the capability `main-capability` does not grant it to window `main`\""},
      {"plugin:menu|append", "{}", false, "\"plugin:menu|append is not available in this shell\""},
      {"plugin:store|load", R"({"path":"../settings.json"})", false,
       "\"store path `../settings.json` is not a plain file name\""},
  };
  for (const Case& k : cases) {
    Outcome o = call(t, k.name, Json::parse(k.args));
    EXPECT_EQ(o.ok, k.ok) << k.name;
    EXPECT_EQ(o.value, Json::parse(k.answer)) << k.name;
  }
}

TEST(ShellFunctions, FrontendEventsReachBackEndListeners) {
  test::TempHome home;
  test::TestApp t{commands::build_registry()};
  std::vector<std::pair<std::string, Json>> got;
  // Guards `got`, because a listener can run on a different thread from the test body.
  std::mutex mu;
  for (const char* name : {"audio://watchdog-keep", "audio://sysaudio-retry"})
    t.app->frontend().listen(name, [&got, &mu, name](const Json& p) {
      std::lock_guard<std::mutex> lk(mu);
      got.emplace_back(name, p);
    });
  EXPECT_TRUE(call(t, "plugin:event|emit", Json{{"event", "audio://watchdog-keep"}, {"payload", nullptr}}).ok);
  EXPECT_TRUE(call(t, "plugin:event|emit", Json{{"event", "audio://sysaudio-retry"}, {"payload", {{"n", 2}}}}).ok);
  // No listener and no payload is still a success for the sender, and it adds nothing to `got`.
  EXPECT_TRUE(call(t, "plugin:event|emit", Json{{"event", "nobody://listens"}}).ok);
  // Over the loopback transport, as the served page sends it.
  LoopbackServer server(*t.app);
  // Port 0 lets the system pick a free port, which `server.port()` then reports, so parallel runs
  // do not collide.
  ASSERT_TRUE(server.start(0).ok());
  httplib::Client c("127.0.0.1", server.port());
  // The command name is one path segment, so `:` and `|` are percent-encoded as `%3A` and `%7C`.
  // The token header carries the value that this server instance hands out.
  auto r = c.Post("/ipc/plugin%3Aevent%7Cemit", {{"X-IPC-Token", server.token()}},
                  R"({"event":"audio://watchdog-keep","payload":{"from":"loopback"}})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::parse(r->body), Json::parse(R"({"ok":true,"value":null})"));
  // Stopped before `got` is read, so no further event can arrive through the server.
  server.stop();
  std::lock_guard<std::mutex> lk(mu);
  // Two direct emits and one over loopback.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<std::string, Json>{"audio://watchdog-keep", nullptr}));
  EXPECT_EQ(got[1], (std::pair<std::string, Json>{"audio://sysaudio-retry", Json{{"n", 2}}}));
  EXPECT_EQ(got[2].second, (Json{{"from", "loopback"}}));
}

TEST(SettingsStore, OneFileSharedWithTheBackEndReader) {
  test::TempHome home;
  test::TestApp t{commands::build_registry()};
  // The check is non-fatal and the value is returned even on failure. If the first load fails,
  // `rid` holds the error text and the later steps fail as well.
  auto ok_value = [&](const char* name, Json args) {
    Outcome o = call(t, name, std::move(args));
    EXPECT_TRUE(o.ok) << name << ": " << o.value;
    return o.value;
  };
  Json rid = ok_value("plugin:store|load", Json{{"path", "settings.json"}});
  // Loading an open path again answers the same id and does not open a second store; `get_store`
  // finds that id too.
  EXPECT_EQ(ok_value("plugin:store|load", Json{{"path", "settings.json"}}), rid);
  EXPECT_EQ(ok_value("plugin:store|get_store", Json{{"path", "settings.json"}}), rid);
  // The answer is a pair of value and presence, which tells a missing key, `[null,false]`, from a
  // key whose stored value is null.
  EXPECT_EQ(ok_value("plugin:store|get", Json{{"rid", rid}, {"key", "recordingRetentionDays"}}), Json::parse("[null,false]"));
  ok_value("plugin:store|set", Json{{"rid", rid}, {"key", "recordingRetentionDays"}, {"value", 30}});
  ok_value("plugin:store|set", Json{{"rid", rid}, {"key", "autoRecordEnabled"}, {"value", true}});
  // Not on disk before the save.
  EXPECT_FALSE(settings::read("recordingRetentionDays").has_value());
  ok_value("plugin:store|save", Json{{"rid", rid}});
  EXPECT_EQ(settings::read("recordingRetentionDays"), Json(30));
  EXPECT_EQ(settings::read("autoRecordEnabled"), Json(true));
  // Keys come back in the order they were set, not sorted.
  EXPECT_EQ(ok_value("plugin:store|keys", Json{{"rid", rid}}), Json::parse(R"(["recordingRetentionDays","autoRecordEnabled"])"));
  EXPECT_EQ(ok_value("plugin:store|length", Json{{"rid", rid}}), Json(2));

  // Someone else changes the file: reload sees it; a missing file reloads as empty.
  ASSERT_TRUE(fs::write_file_atomic(home.data() / "settings.json", R"({"ownerName":"Ada"})").ok());
  ok_value("plugin:store|reload", Json{{"rid", rid}});
  // Only the file's entry is left: a reload replaces the contents in memory and does not merge the
  // two earlier keys into them.
  EXPECT_EQ(ok_value("plugin:store|entries", Json{{"rid", rid}}), Json::parse(R"([["ownerName","Ada"]])"));
  EXPECT_EQ(ok_value("plugin:store|delete", Json{{"rid", rid}, {"key", "ownerName"}}), Json(true));
  EXPECT_EQ(ok_value("plugin:store|has", Json{{"rid", rid}, {"key", "ownerName"}}), Json(false));
  std::filesystem::remove(home.data() / "settings.json");
  ok_value("plugin:store|reload", Json{{"rid", rid}});
  EXPECT_EQ(ok_value("plugin:store|length", Json{{"rid", rid}}), Json(0));

  // A closed id is gone.
  ok_value("plugin:resources|close", Json{{"rid", rid}});
  // The same id worked until the close, so the error must come from the closed store and not from
  // the missing key `x`.
  Outcome gone = call(t, "plugin:store|get", Json{{"rid", rid}, {"key", "x"}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value, Json(fmt::format("no open store with id {}", rid.get<int64_t>())));
}

TEST(SettingsStore, RefusesPathsAndUnreadableFiles) {
  test::TempHome home;
  // Used directly, without an application or dispatcher; the callback supplies the folder in which
  // the plain file names are looked up.
  settings_store::StoreSet set([&] { return home.data(); });
  // `x..json` contains no separator and is refused all the same, so two dots in a row are enough
  // to reject a name.
  for (const char* bad : {"", ".", "..", "../settings.json", "a/b.json", "/etc/passwd", "x..json"})
    EXPECT_FALSE(set.load(bad).ok()) << bad;
  // No application has run in this home, so the folder is created here before the first write.
  ASSERT_TRUE(paths::ensure_dir(home.data()).ok());
  // Three different faults: a repeated key, which many parsers accept by keeping the last value,
  // valid JSON that is not an object, and text that is not JSON. Each error has to name the file.
  for (const char* text : {"{\"a\":1,\"a\":2}", "[1,2]", "{not json"}) {
    ASSERT_TRUE(fs::write_file_atomic(home.data() / "broken.json", text).ok());
    auto r = set.load("broken.json");
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().message().find("broken.json"), std::string::npos) << r.error().message();
  }
  // A good file opens; a file that turns bad keeps the store's contents on reload.
  ASSERT_TRUE(fs::write_file_atomic(home.data() / "broken.json", R"({"k":"v"})").ok());
  // The same name failed to load three times above, so a failed load must not block a later one.
  auto rid = set.load("broken.json");
  ASSERT_TRUE(rid.ok());
  ASSERT_TRUE(fs::write_file_atomic(home.data() / "broken.json", "{").ok());
  EXPECT_FALSE(set.reload(*rid).ok());
  // The failed reload left the old value in place, and `rid` is still valid.
  EXPECT_EQ(*set.get(*rid, "k"), Json::parse(R"(["v",true])"));
}

TEST(Context, BuiltFromTheBuildConstants) {
  auto ctx = generate_app_context();
  ASSERT_TRUE(ctx.ok()) << ctx.error().chain();
  EXPECT_EQ(ctx->product_name, "Tarnquill");
  EXPECT_EQ(ctx->identifier, "com.tarnquill.app");
  EXPECT_EQ(ctx->version_text, "0.2.9");
  EXPECT_EQ(ctx->version.minor, 2);
  EXPECT_EQ(ctx->version.patch, 9);
  EXPECT_EQ(ctx->main_window.label, "main");
  EXPECT_EQ(ctx->main_window.title, "Tarnquill");
  EXPECT_EQ(ctx->main_window.width, 1100);
  EXPECT_EQ(ctx->main_window.height, 720);
  EXPECT_EQ(ctx->main_window.min_width, 1000);
  EXPECT_EQ(ctx->main_window.min_height, 640);
  EXPECT_FALSE(ctx->main_window.center);
  std::vector<std::string> helpers;
  for (const auto& h : ctx->helpers) helpers.push_back(h.name);
  // The vector comparison fixes the order of the helpers as well as their names.
  EXPECT_EQ(helpers, (std::vector<std::string>{"sonvesta", "quorvane", "orvendel", "pexorin"}));
  EXPECT_EQ(ctx->icon_rgba.size(), 4096u);
  ASSERT_EQ(ctx->updater.endpoints.size(), 1u);
  EXPECT_TRUE(ctx->updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(ctx->updater.endpoints[0].ends_with("/updates/latest.json"));
  // The helper may or may not be present where the tests run, so success is accepted and only the
  // error text of a failure is checked.
  auto missing = helper_path(*ctx, "orvendel");
  if (!missing.ok()) {
    EXPECT_NE(missing.error().message().find("orvendel sidecar not found"), std::string::npos);
  }
  // This name is not among the context's helpers, so the lookup fails even on a machine that has
  // such a program.
  EXPECT_FALSE(helper_path(*ctx, "bash").ok());
}

TEST(Context, VersionsParseStrictly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The refused texts have too few or too many parts, a leading zero, a letter in place of a
  // number, nothing at all, a hyphen with no suffix after it, or an empty middle part.
  const Case cases[] = {{"0.2.9", true}, {"10.20.30", true}, {"1.0.0-rc.1", true}, {"1.2", false},
                        {"1.2.3.4", false}, {"01.2.3", false}, {"1.2.x", false}, {"", false},
                        {"1.2.3-", false}, {"1..3", false}};
  for (const Case& k : cases) EXPECT_EQ(parse_semver(k.text).ok(), k.ok) << k.text;
}

TEST(Assets, TheBuiltFrontEndIsServedWithItsTypes) {
  test::TempHome home;
  test::TestApp t{commands::build_registry()};
  LoopbackServer server(*t.app);
  ASSERT_TRUE(server.start(0).ok());
  httplib::Client c("127.0.0.1", server.port());
  auto index = c.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<title>Tarnquill</title>"), std::string::npos);
  EXPECT_NE(index->body.find("class=\"font-sans antialiased\""), std::string::npos);
  EXPECT_NE(index->body.find("<div id=\"root\"></div>"), std::string::npos);
  // The matches hold iterators into `index->body`, so `index` must stay alive and unchanged while
  // they are used.
  std::smatch js, css;
  // The file name has a variable part, so the path is read from the page and not written into the
  // test. The check is fatal because the table below uses the captured group.
  ASSERT_TRUE(std::regex_search(index->body, js, std::regex(R"(<script type="module" crossorigin src="(/assets/index-[A-Za-z0-9_-]+\.js)\")")));
  ASSERT_TRUE(std::regex_search(index->body, css, std::regex(R"(<link rel="stylesheet" crossorigin href="(/assets/index-[A-Za-z0-9_-]+\.css)\")")));
  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  // The rows with status 404 are an asset name that does not exist, a source path that is not part
  // of the embedded front end, and a path that climbs with `..`. They answer plain text and not
  // the index page.
  const Case cases[] = {
      {"/index.html", 200, "text/html; charset=utf-8"},
      {js[1].str(), 200, "text/javascript; charset=utf-8"},
      {css[1].str(), 200, "text/css; charset=utf-8"},
      {"/tq-bridge.js", 200, "text/javascript; charset=utf-8"},
      {"/assets/index-missing.js", 404, "text/plain"},
      {"/src/main.tsx", 404, "text/plain"},
      {"/../index.html", 404, "text/plain"},
  };
  for (const Case& k : cases) {
    auto r = c.Get(k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), k.type) << k.path;
    if (k.status == 200) {
      // The request path is itself the lookup key, leading slash included.
      const assets::Asset* a = assets::find(k.path);
      ASSERT_NE(a, nullptr);
      // The client must end up with the full uncompressed length, although the embedded copy is
      // smaller.
      EXPECT_EQ(r->body.size(), a->raw_size) << k.path;
      EXPECT_LT(a->size, a->raw_size) << k.path;  // stored compressed
    }
  }
  server.stop();
}

}  // namespace
}  // namespace tq::app
