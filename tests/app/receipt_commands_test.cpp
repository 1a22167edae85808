// The receipt commands through the real registry and dispatcher.
#include <gtest/gtest.h>

#include <future>

#include "app_fixture.hpp"
#include "notes/receipts.hpp"

namespace tq::commands {
namespace {

// The caller blocks on the future until the outcome arrives, so t.main has to be run by another
// thread; calling this from that thread would deadlock. Blocking is also what keeps the captured
// reference to t valid. The promise is shared because the posted task and the reply callback both
// hold it.
Outcome call(test::TestApp& t, const std::string& name, Json args) {
  auto p = std::make_shared<std::promise<Outcome>>();
  auto f = p->get_future();
  t.main.post([&t, name, args = std::move(args), p]() mutable {
    bool handled = dispatch_command(t.app->registry(), *t.app, name, std::move(args),
                                    [p](Outcome o) { p->set_value(std::move(o)); });
    // An unhandled name still needs an outcome for the waiting caller. A promise accepts one
    // value, so this relies on the reply callback not having run when dispatch returns false.
    if (!handled) p->set_value(Outcome::reject("unhandled"));
  });
  return f.get();
}

TEST(ReceiptText, AnswersThePlainTextAndRejectsAnIncompleteDoc) {
  test::TempHome home;
  test::TestApp t{build_registry()};
  // The empty context_after adds no line to the expected text, and the extra key is passed over
  // even though it holds a number.
  Json doc = {{"meeting_title", "Standup"}, {"timestamp_line", "Mar 5, 2025 · 00:01:02"}, {"speaker", "Dana"},
              {"quote", "Ship <it>"},     {"context_label", "Around it"},                 {"context_before", "Before"},
              {"context_after", ""},      {"ignored", 1}};
  Outcome o = call(t, "receipt_text", {{"doc", doc}, {"hasAudio", false}});
  ASSERT_TRUE(o.ok) << o.value.dump();
  EXPECT_EQ(o.value,
            "Standup\nMar 5, 2025 · 00:01:02\n\nDana:\nShip <it>\n\nAround it\nBefore\n\nNo audio clip is included in "
            "this receipt.\n\nCreated on-device with Tarnquill. This is a personal record made by the user; speaker "
            "labels are user-editable.\n");

  // An empty context_after was accepted above; leaving the key out is not. The rfind at position 0
  // tests for a prefix.
  Json incomplete = doc;
  incomplete.erase("context_after");
  Outcome missing = call(t, "receipt_text", {{"doc", incomplete}, {"hasAudio", true}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value.get<std::string>().rfind("invalid args `doc` for command `receipt_text`", 0), 0u)
      << missing.value.dump();
  Outcome no_flag = call(t, "receipt_text", {{"doc", doc}});
  EXPECT_FALSE(no_flag.ok);
  EXPECT_NE(no_flag.value.get<std::string>().find("`hasAudio`"), std::string::npos) << no_flag.value.dump();
  EXPECT_EQ(build_registry().find("receipt_text")->mode, Mode::sync);
}

}  // namespace
}  // namespace tq::commands
