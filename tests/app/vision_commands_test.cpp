// The vision commands through the dispatcher, against the stand-in quorvane next to this
// test program.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tq::commands
