// A receipt clip in the desktop window: a meeting recorded in this run from the sound
// server's default input is saved with its tracks, the receipt dialog of one of its lines
// (opened by a real click) cuts a clip, and the clip plays through the window's media stack
// into the sound server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "app/window.hpp"
#include "app_fixture.hpp"
#include "audio/catalog.hpp"
#include "audio/models.hpp"
#include "notes/receipts.hpp"
#include "support/webview_js.hpp"
#include "util/clock.hpp"

namespace tq::app {
namespace {

using commands::Args;
using commands::Ctx;
using commands::Mode;
using commands::Outcome;
using testing::click_at;
using testing::js;
using testing::JsResult;
using testing::kUntil;
using testing::run_js;
using testing::spin_until;

constexpr int kWaitMs = 120'000;

// A page script that may wait on several steps: its answer, or a failure naming its error.
Json page(WebKitWebView* view, const std::string& body) {
  auto r = run_js(view, std::string(kUntil) + body);
  EXPECT_TRUE(spin_until([&] { return r->done; }, 60'000)) << "no answer from the page";
  EXPECT_TRUE(r->error.empty()) << r->error;
  return r->json.empty() || !r->error.empty() ? Json() : Json::parse(r->json);
}

// The command that files the last finalisation's tracks under a meeting, where the back end
// does not register it itself yet; a registered one is left alone.
void add_segment_store(commands::Registry& r) {
  if (r.find("save_meeting_segments")) return;
  r.add({"save_meeting_segments", Mode::async, {commands::text("meetingId")}, [](Ctx& c, const Args& a) {
           std::optional<receipts::StagedAudio> staged;
           if (auto last = *c.state.last_finalize.lock())
             staged = receipts::StagedAudio{last->segments, last->mic_path, last->sys_path};
           auto n = receipts::persist_meeting_audio(staged, c.state.db.shared_ref(), a.text("meetingId"));
           return n.ok() ? Outcome::resolve(n.value()) : Outcome::reject(n.error().message());
         }});
}

// Runs a command as the page would and waits for its answer.
Outcome call(App& app, const std::string& name, const Json& args) {
  std::atomic<bool> done{false};
  Outcome out;
  EXPECT_TRUE(commands::dispatch_command(app.registry(), app, name, args, [&](Outcome o) {
    out = std::move(o);
    done = true;
  })) << name;
  EXPECT_TRUE(spin_until([&] { return done.load(); }, kWaitMs)) << name << " never answered";
  EXPECT_TRUE(out.ok) << name << ": " << out.value.dump();
  return out;
}

std::string sink_inputs() {
  std::string out;
  if (FILE* p = popen("pactl list sink-inputs 2>/dev/null", "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST(WindowReceipt, AClipOfAMeetingRecordedInThisRunPlays) {
  if (!std::getenv("TQ_TEST_DISPLAY")) GTEST_SKIP() << "no virtual display (TQ_TEST_DISPLAY unset)";
  if (!std::getenv("TQ_TEST_PULSE")) {
    std::fprintf(stderr, "[window-receipt] skipped: no sound server (TQ_TEST_PULSE unset)\n");
    GTEST_SKIP() << "no sound server (TQ_TEST_PULSE unset): the clip cannot be recorded or played";
  }
  for (const char* p : {"xdotool", "paplay", "pactl", "espeak-ng"})
    if (std::system(fmt::format("command -v {} >/dev/null 2>&1", p).c_str()) != 0) GTEST_SKIP() << p << " is not installed";
  const char* src = std::getenv("TQ_SOURCE_DIR");
  ASSERT_TRUE(src) << "TQ_SOURCE_DIR unset";

  test::TempHome home;
  std::filesystem::create_directories(home.root / "cache");
  // A random-weight model that ends every text at once: the finalisation runs, fast.
  auto entry = catalog::whisper_options().front();
  const auto model = models::cache_path(home.data(), entry.file);
  std::filesystem::create_directories(model.parent_path());
  ASSERT_EQ(std::system(fmt::format("/usr/bin/python3 '{}/tests/fixtures/make_tiny_whisper.py' '{}' --eot 1 >/dev/null", src,
                                    model.string())
                            .c_str()),
            0);
  std::ofstream(home.data() / "settings.json")
      << Json{{"hasOnboarded", true}, {"educatedSearch", true}, {"whisperId", entry.id}, {"firstRecordingTracked", true}}.dump();
  const auto phrase = home.root / "phrase.wav";
  ASSERT_EQ(std::system(fmt::format("espeak-ng -w '{}' 'the quarterly budget review starts on monday morning'", phrase.string()).c_str()), 0);

  auto registry = commands::build_registry();
  add_segment_store(registry);
  ASSERT_TRUE(window::init_toolkit());
  window::GtkMainThread main;
  App app(main, std::move(registry));
  app_setup(app);

  // Recorded here: the phrase played into the default sink reaches the default input. No
  // live transcription: the finalisation then makes one short pass.
  Outcome started = call(app, "audio_start", Json::object());
  ASSERT_TRUE(started.ok);
  ASSERT_EQ(std::system(fmt::format("paplay '{}'", phrase.string()).c_str()), 0);
  spin_until([] { return false; }, 300);
  Outcome stopped = call(app, "audio_stop", Json::object());
  ASSERT_TRUE(stopped.value["mic_path"].is_string()) << stopped.value.dump();
  Outcome text = call(app, "transcribe_recording",
                      {{"micPath", stopped.value["mic_path"]}, {"sysPath", stopped.value["sys_path"]}, {"modelId", entry.id},
                       {"diarize", false}, {"language", "en"}});
  ASSERT_TRUE(text.ok);
  const std::string id = "5d1c7a0e-3b1f-4c8e-9d2a-6f0e1b2c3d4e";
  const int64_t now = now_secs();
  Json meeting = {{"id", id}, {"title", "Receipt check"}, {"started_at", now - 10}, {"ended_at", now},
                  {"transcript", "[00:00:01] You: the quarterly budget review starts on monday morning"},
                  {"raw_notes", ""}, {"enhanced_notes", "## Summary\n- Budget review on Monday"}, {"linked_event_id", nullptr}};
  ASSERT_TRUE(call(app, "save_meeting", {{"meeting", meeting}}).ok);
  ASSERT_TRUE(call(app, "clear_session", {{"sessionId", started.value["session_id"]}}).ok);
  ASSERT_TRUE(call(app, "save_meeting_segments", {{"meetingId", id}}).ok);
  Outcome ctx = call(app, "get_receipt_context", {{"meetingId", id}});
  ASSERT_EQ(ctx.value["audio_available"], true) << ctx.value.dump();

  auto win = window::MainWindow::create(app);
  ASSERT_TRUE(win.ok()) << win.error().chain();
  WebKitWebView* view = (*win)->view();
  ASSERT_TRUE(testing::wait_ready(view));

  // The line selected as a reader would, then a real click on "Save receipt".
  Json save_at = page(view, R"JS(
    const row = await until(() => [...document.querySelectorAll('[data-testid="meeting-list"] button')].find((b) => b.textContent.includes('Receipt check')));
    row.click();
    const tab = await until(() => [...document.querySelectorAll('[role="tab"]')].find((b) => b.textContent.trim() === 'Transcript'));
    tab.click();
    const pre = await until(() => document.querySelector('[data-testid="transcript-text"] pre'));
    const node = await until(() => { const w = document.createTreeWalker(pre, NodeFilter.SHOW_TEXT); while (w.nextNode()) if (w.currentNode.textContent.includes('quarterly')) return w.currentNode; return null; });
    const r = document.createRange();
    r.setStart(node, node.textContent.indexOf('quarterly'));
    r.setEnd(node, node.textContent.indexOf('morning') + 7);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
    pre.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
    await until(() => [...document.querySelectorAll('span')].find((s) => s.textContent === 'Selection ready'));
    return await settled(button('Save receipt'));
  )JS");
  ASSERT_TRUE(save_at.is_object());
  click_at(view, save_at);

  // The clip's player, once the clip is cut and the dialog has finished appearing.
  Json play_at = page(view, R"JS(
    const audio = await until(() => document.querySelector('[data-testid="receipt-dialog"] audio'), 20000).catch(() => {
      const d = document.querySelector('[role="dialog"]');
      throw new Error('no clip player; the dialog reads: ' + (d ? d.innerText : '(no dialog)'));
    });
    window.__clip = { playing: false, ended: false, error: null };
    audio.addEventListener('playing', () => (window.__clip.playing = true));
    audio.addEventListener('ended', () => (window.__clip.ended = true));
    audio.addEventListener('error', () => (window.__clip.error = audio.error ? audio.error.code + ' ' + audio.error.message : 'unknown'));
    await until(() => audio.readyState >= 1 || window.__clip.error, 10000);
    await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null)));
    await settled(audio);
    return { duration: audio.duration, error: window.__clip.error };
  )JS");
  ASSERT_TRUE(play_at.is_object());
  ASSERT_TRUE(play_at["error"].is_null()) << "the clip did not load (is gstreamer1.0-plugins-good installed?): " << play_at.dump();
  EXPECT_GT(play_at.value("duration", 0.0), 1.0) << play_at.dump();
  EXPECT_TRUE(testing::snapshot_png(view, testing::screenshots_dir() / "desktop-receipt-clip.png"));
  // The engine's own player controls draw no icons on the test display, so their layout is no
  // stable target for a click: the clip is started through the element, as its play button does.
  page(view, "document.querySelector('[data-testid=\"receipt-dialog\"] audio').play(); return null;");

  // Playing: the element says so and the window's stream reaches the sound server.
  bool streamed = false;
  std::shared_ptr<JsResult> probe;
  Json state;
  spin_until([&] {
    if (!streamed && sink_inputs().find("application.process.binary = \"WebKitWebProcess\"") != std::string::npos) streamed = true;
    if (probe && probe->done && !probe->json.empty()) {
      state = Json::parse(probe->json);
      if (state["ended"] == true || (state["playing"] == true && state["t"].get<double>() > 0.5 && streamed)) return true;
      if (!state["error"].is_null()) return true;
    }
    if (!probe || probe->done)
      probe = run_js(view, "const a = document.querySelector('[data-testid=\"receipt-dialog\"] audio'); return { ...window.__clip, t: a ? a.currentTime : -1 };");
    return false;
  }, 20'000);
  EXPECT_TRUE(state["error"].is_null()) << state.dump();
  EXPECT_EQ(state["playing"], true) << state.dump();
  EXPECT_GT(state.value("t", 0.0), 0.5) << state.dump();
  EXPECT_TRUE(streamed) << "no stream of the window reached the sound server";
  js(view, "document.querySelector('[data-testid=\"receipt-dialog\"] audio')?.pause(); return null;");
}

}  // namespace
}  // namespace tq::app
