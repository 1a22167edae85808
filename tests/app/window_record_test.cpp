// The desktop window records and saves one short meeting from its own front end: the page
// clicks through New meeting and End meeting, a back-end event reaches the live view, and
// the meeting is in the store afterwards. A snapshot of the window is kept.
#include <cairo.h>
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

using commands::Args;
using commands::Ctx;
using commands::Mode;
using commands::Outcome;

using testing::JsResult;
using testing::kUntil;
using testing::run_js;
using testing::spin_until;

// Recording and saving take longer than the other window tests wait.
constexpr int kWaitMs = 20'000;

// Commands the back end does not have yet answer here; real ones are left alone.
void add_stand_ins(commands::Registry& r, const std::filesystem::path& recordings) {
  auto fixed = [&r](const char* name, Json value) {
    if (r.find(name)) return;
    r.add({name, Mode::sync, {}, [value](Ctx&, const Args&) { return Outcome::resolve(value); }});
  };
  fixed("audio_start", Json{{"mic_path", (recordings / "rec-desktop.wav").string()},
                            {"sys_path", (recordings / "sys-desktop.wav").string()},
                            {"warning", nullptr},
                            {"session_id", "sess-desktop"}});
  fixed("audio_stop", Json{{"mic_path", nullptr}, {"sys_path", nullptr}});
  fixed("mute_guard_status", Json{{"armed", false}, {"arm_block", nullptr}, {"snoozed", false}, {"not_me_count", 0}});
  fixed("transcribe_recording", "You: Hello from the desktop window.");
  // No model is installed here: the model's two answers are scripted over the real commands.
  for (auto [name, value] : {std::pair{"enhance_notes", "## Summary\n- Desktop recording works"},
                             std::pair{"generate_meeting_title", "Desktop check"}})
    r.add({name, Mode::sync, {}, [v = std::string(value)](Ctx&, const Args&) { return Outcome::resolve(v); }});
  for (const char* n : {"session_manifest_update", "clear_session", "sync_todos_for_meeting", "save_speaker_suggestions",
                        "save_meeting_segments", "vision_stop", "vision_capture_slide"})
    fixed(n, nullptr);
}

TEST(WindowRecord, RecordsAndSavesOneMeetingInTheDesktopWindow) {
  if (!std::getenv("TQ_TEST_DISPLAY")) GTEST_SKIP() << "no virtual display (TQ_TEST_DISPLAY unset)";
  test::TempHome home;
  std::filesystem::create_directories(home.data());
  std::ofstream(home.data() / "settings.json") << R"({"hasOnboarded":true,"whisperId":"ggml-tiny","firstRecordingTracked":true,"firstNoteTracked":true})";
  auto registry = commands::build_registry();
  // Real capture needs the private sound server; stand-ins need none.
  if (registry.find("audio_start") && std::getenv("TQ_TEST_PULSE") == nullptr)
    GTEST_SKIP() << "no sound server (TQ_TEST_PULSE unset)";
  add_stand_ins(registry, home.data() / "recordings");
  ASSERT_TRUE(window::init_toolkit());
  window::GtkMainThread main;
  App app(main, std::move(registry));
  app_setup(app);
  auto win = window::MainWindow::create(app);
  ASSERT_TRUE(win.ok()) << win.error().chain();
  WebKitWebView* view = (*win)->view();

  // The page first loads and reads its settings; scripts run in it only after that.
  const testing::PageReady page_ready = testing::wait_ready(view, kWaitMs);
  ASSERT_TRUE(page_ready) << page_ready.error;

  auto started = run_js(view, std::string(kUntil) + R"JS(
    await until(() => document.querySelector('[data-state="ready"]'), 15000);
    button('New meeting').click();
    await until(() => document.querySelector('[data-view="live"][data-phase="recording"]'), 15000);
    return { uuid: typeof crypto.randomUUID, status: document.querySelector('[data-testid="status"]').textContent };
  )JS");
  ASSERT_TRUE(spin_until([&] { return started->done; }, kWaitMs)) << "the page never started recording";
  ASSERT_TRUE(started->error.empty()) << started->error;
  Json s = Json::parse(started->json);
  EXPECT_EQ(s["uuid"], "function");
  EXPECT_EQ(s["status"], "Recording locally — both your mic and system audio");

  app.events().emit("transcript://partial",
                    Json{{"track", "mic"},
                         {"segments", Json::array({Json{{"start_ms", 0}, {"end_ms", 1800}, {"text", "Hello from the desktop window."}, {"label", "You"}}})}});

  auto ended = run_js(view, std::string(kUntil) + R"JS(
    const live = await until(() => document.querySelector('[data-testid="live-transcript"]'), 15000);
    const liveText = live.textContent;
    const notes = document.querySelector('textarea');
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(notes, 'Typed in the desktop window');
    notes.dispatchEvent(new Event('input', { bubbles: true }));
    button('End meeting').click();
    const h1 = await until(() => document.querySelector('[data-view="past"] h1'), 15000);
    return { liveText, title: h1.textContent, meetings: await window.__TQ__.invoke('list_meetings') };
  )JS");
  ASSERT_TRUE(spin_until([&] { return ended->done; }, 30'000)) << "the meeting was never saved";
  ASSERT_TRUE(ended->error.empty()) << ended->error;
  Json e = Json::parse(ended->json);
  EXPECT_NE(e["liveText"].get<std::string>().find("You: Hello from the desktop window."), std::string::npos) << e["liveText"];
  EXPECT_EQ(e["title"], "Desktop check");
  ASSERT_EQ(e["meetings"].size(), 1u) << e["meetings"].dump();
  const Json& m = e["meetings"][0];
  EXPECT_EQ(m["title"], "Desktop check");
  EXPECT_EQ(m["raw_notes"], "Typed in the desktop window");
  EXPECT_EQ(m["transcript"], "You: Hello from the desktop window.");
  EXPECT_EQ(m["id"].get<std::string>().size(), 36u);

  auto dir = testing::screenshots_dir();
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(testing::snapshot_png(view, dir / "desktop-meeting-saved.png"));
}

}  // namespace
}  // namespace tq::app
