// The vision commands through the dispatcher, against the stand-in quorvane next to this
// test program.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <future>

#include "app/app_fixture.hpp"
#include "app/commands.hpp"
#include "platform/child.hpp"

namespace tq::commands {
namespace {

TEST(VisionCommands, CaptureSlideAnswersNewSlidesOnly) {
  platform::ignore_sigpipe();
  test::TempHome home;
  const auto script = home.root / "script";
  std::ofstream(script) << "CAPTURE_SLIDE\t{\"ok\":true,\"text\":\"Roadmap\",\"window\":{\"app\":\"Zoom\",\"title\":\"Sync\"}}\n"
                        << "CAPTURE_SLIDE\t{\"ok\":true,\"text\":\"Roadmap\"}\n"
                        << "CAPTURE_SLIDE\t{\"ok\":false,\"error\":\"no shared screen\"}\n";
  ::setenv("QUORVANE_SCRIPT", script.c_str(), 1);
  ::setenv("QUORVANE_LOG", (home.root / "log").c_str(), 1);
  test::TestApp t(build_registry());
  auto call = [&](Json args) {
    std::promise<Outcome> p;
    t.main.post([&] {
      dispatch_command(t.app->registry(), *t.app, "vision_capture_slide", std::move(args),
                       [&](Outcome o) { p.set_value(std::move(o)); });
    });
    return p.get_future().get();
  };
  Outcome first = call(Json{{"query", "deck"}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  ASSERT_TRUE(first.value["t_ms"].is_number_integer());  // since the helper started, on the real clock
  first.value["t_ms"] = 0;
  EXPECT_EQ(first.value, Json::parse(R"({"t_ms":0,"window_app":"Zoom","window_title":"Sync","text":"Roadmap"})"));
  Outcome same = call(Json{{"query", nullptr}});
  ASSERT_TRUE(same.ok);
  EXPECT_TRUE(same.value.is_null());
  Outcome failed = call(Json::object());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "no shared screen");

  auto state = t.app->state();
  {
    auto client = state->vision.lock();
    EXPECT_EQ(client->slides.size(), 1u);
    client->stop();
  }
  std::ifstream log(home.root / "log");
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "CAPTURE_SLIDE deck\nCAPTURE_SLIDE\nCAPTURE_SLIDE\n");
}

TEST(VisionCommands, SaveVisionSummaryStoresTheWindowFactsDisplay) {
  test::TempHome home;
  test::TestApp t(build_registry());
  auto state = t.app->state();
  auto save = [&](const std::string& id) {
    std::promise<Outcome> p;
    t.main.post([&] {
      dispatch_command(t.app->registry(), *t.app, "save_vision_summary", Json{{"meetingId", id}},
                       [&](Outcome o) { p.set_value(std::move(o)); });
    });
    return p.get_future().get();
  };
  // The display columns as text, NULL for a null.
  auto display = [&](const std::string& id) {
    auto db = state->db.lock();
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db->raw(),
                                 "SELECT display_index, display_count, display_is_main, passes, window_app "
                                 "FROM quorvane_summary WHERE meeting_id = ?",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    std::string row;
    if (sqlite3_step(st) == SQLITE_ROW)
      for (int i = 0; i < 5; ++i) {
        const unsigned char* v = sqlite3_column_text(st, i);
        row += (i ? "," : "") + (v ? std::string(reinterpret_cast<const char*>(v)) : std::string("NULL"));
      }
    sqlite3_finalize(st);
    return row;
  };
  vision_worker::VisionSummary staged;
  staged.passes = 12;
  staged.window_app = "Zoom";
  vision::WindowInfo w;
  w.display_index = 2;
  w.display_count = 3;
  w.display_is_main = false;
  w.display_id = 99;
  struct Case {
    std::string meeting;
    std::optional<vision::WindowInfo> window;
    std::string row;
  };
  const Case cases[] = {{"with-window", w, "2,3,0,12,Zoom"}, {"without-window", std::nullopt, "NULL,NULL,NULL,12,Zoom"}};
  for (const auto& c : cases) {
    db::Meeting m;
    m.id = c.meeting;
    m.title = "Sync";
    ASSERT_TRUE(state->db.lock()->upsert(m).ok());
    staged.window = c.window;
    *state->vision_summary.lock() = staged;
    Outcome o = save(c.meeting);
    ASSERT_TRUE(o.ok) << o.value.dump();
    EXPECT_EQ(o.value, true);
    EXPECT_EQ(display(c.meeting), c.row) << c.meeting;
  }
}

}  // namespace
}  // namespace tq::commands
