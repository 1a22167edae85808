/*
 * Tests the search and read helpers that walk an accessibility tree, using small fake trees under
 * process 1. Searches go breadth first from the application element and are bounded by a visit
 * count and a depth, and the tests pin both limits at their exact edge. The rest covers how an
 * element's label is chosen and how an oversized child array is cut and reported.
 */
#include "support/temp_dir.hpp"
#include "awareness/meeting_watcher_ax.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "core/diagnostics.hpp"
#include "fakes/fake_accessibility.hpp"
#include "support/wav_bytes.hpp"

namespace tq::meeting_watcher::ax {
namespace {

using ::testing::ElementsAre;

std::shared_ptr<fakes::FakeAccessibility> app_with(Json children) {
  Json t = Json::object();
  t["apps"]["1"]["role"] = "AXApplication";
  t["apps"]["1"]["title"] = "target";  // the root's own match never counts
  t["apps"]["1"]["children"] = std::move(children);
  return std::make_shared<fakes::FakeAccessibility>(t);
}

// A leaf gets no "children" key at all, rather than an empty array.
Json node(const std::string& role, const std::string& title, Json children = Json::array()) {
  Json n = Json::object();
  n["role"] = role;
  n["title"] = title;
  if (!children.empty()) n["children"] = std::move(children);
  return n;
}

// The result is dereferenced unchecked, which relies on app_with having put process 1 into the
// fake.
AxElement root_of(const std::shared_ptr<fakes::FakeAccessibility>& f) { return *AxElement::application(f, 1); }

// The wanted text is captured by value, so the predicate does not depend on the caller's string
// staying alive. The role is ignored.
auto title_is(const std::string& want) {
  return [want](const std::string&, const std::string& label) { return label == want; };
}

TEST(AxSearch, VisitLimitCountsTestedElements) {
  // 100 groups, then their children: the target, last of all, is visit 6,000, then 6,001.
  for (size_t n : {6000u, 6001u}) {
    // Elements are spread over 100 groups because a flat list of 6,000 siblings would run into the
    // 4,096 child cap tested below.
    Json groups = Json::array();
    for (size_t g = 0; g < 100; ++g) {
      // The 100 groups and the 99 * 59 = 5,841 children of the first 99 leave 59 children for the
      // last group when n is 6,000, and 60 when it is 6,001. The root is not part of the count.
      size_t kids = g < 99 ? 59 : n - 100 - 99 * 59;
      Json children = Json::array();
      for (size_t i = 0; i < kids; ++i)
        children.push_back(g == 99 && i + 1 == kids ? node("AXButton", "target") : node("AXGroup", "filler"));
      groups.push_back(node("AXGroup", "group", children));
    }
    auto f = app_with(groups);
    auto got = find_first(root_of(f), 6000, 40, title_is("target"));
    EXPECT_EQ(got.has_value(), n == 6000) << n;
  }
  // The root alone matches: not found.
  auto f = app_with(Json::array({node("AXGroup", "other")}));
  EXPECT_FALSE(find_first(root_of(f), 6000, 40, title_is("target")));
}

TEST(AxSearch, DepthLimitTestsButDoesNotDescend) {
  // A chain: the element at depth 3 is tested; its child at depth 4 is not reached.
  Json chain = node("AXGroup", "d4");
  // Built from the inside out: each pass wraps the chain so far, ending with "d1" directly below
  // the root, which is depth 0.
  for (int d = 3; d >= 1; --d) chain = node("AXGroup", "d" + std::to_string(d), Json::array({chain}));
  auto f = app_with(Json::array({chain}));
  EXPECT_TRUE(find_first(root_of(f), 100, 3, title_is("d3")));
  EXPECT_FALSE(find_first(root_of(f), 100, 3, title_is("d4")));
}

TEST(AxSearch, BreadthFirstArrayOrder) {
  auto f = app_with(Json::array({node("AXGroup", "a", Json::array({node("AXButton", "deep")})),
                                 node("AXGroup", "b", Json::array({node("AXButton", "x1"), node("AXButton", "x2")})),
                                 node("AXButton", "shallow")}));
  auto first_button = find_first(root_of(f), 100, 10, [](const std::string& role, const std::string&) {
    return role == "AXButton";
  });
  ASSERT_TRUE(first_button);
  EXPECT_EQ(first_button->label(), "shallow");
  // The visit order is a, b, shallow, deep, x1, x2, so a limit of 4 ends right after "deep".
  EXPECT_THAT(collect_labels(root_of(f), 100, 10, {"AXButton"}), ElementsAre("shallow", "deep", "x1", "x2"));
  // Stopping at the visit limit keeps what was collected.
  EXPECT_THAT(collect_labels(root_of(f), 4, 10, {"AXButton"}), ElementsAre("shallow", "deep"));
}

// A description wins over a title, and empty strings are passed over until "value" supplies the
// text. An element with none of these has no label and is left out of collect_labels, which keeps
// the repeated "from value".
TEST(AxElementReads, LabelOrderAndDuplicates) {
  Json kids = Json::parse(R"([
    {"role": "AXStaticText", "description": "", "title": "", "value": "from value"},
    {"role": "AXStaticText", "description": "from description", "title": "t"},
    {"role": "AXStaticText", "title": "from value"},
    {"role": "AXStaticText"}])");
  auto f = app_with(kids);
  auto els = root_of(f).attr_elements("AXChildren");
  // Stops the test here on a wrong count, because the lines below index into els.
  ASSERT_EQ(els.size(), 4u);
  EXPECT_EQ(els[0].label(), "from value");
  EXPECT_EQ(els[1].label(), "from description");
  EXPECT_FALSE(els[3].label());
  EXPECT_THAT(collect_labels(root_of(f), 100, 5, {"AXStaticText"}),
              ElementsAre("from value", "from description", "from value"));
}

// The truncation flag outlives a single read, so it is reset first; otherwise an earlier
// truncation in the same process could silence the report. Logs go to a temporary directory until
// the last line restores the default.
TEST(AxElementReads, ChildCapReportsOnce) {
  tq::testing::TempDir dir;
  diagnostics::reset_logs_dir_for_testing(dir.path());
  reset_truncation_flag_for_tests();
  Json kids = Json::array();
  for (int i = 0; i < 5000; ++i) kids.push_back(node("AXGroup", "x"));
  auto f = app_with(kids);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(root_of(f).attr_elements("AXChildren").size(), 4096u);
  // The second read is cut to 4,096 again but must add no second report.
  EXPECT_EQ(root_of(f).attr_elements("AXChildren").size(), 4096u);
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string msg =
      "AX child array truncated: AXChildren had 5000 elements (cap 4096); siblings past the cap are invisible to the "
      "watcher";
  // Equal first and last positions mean the message appears at most once. They are also equal when
  // it is absent, so the next check is needed to prove it was printed.
  EXPECT_EQ(err.find("[watcher] " + msg), err.rfind("[watcher] " + msg));
  EXPECT_NE(err.find("[watcher] " + msg), std::string::npos);
  auto errors = diagnostics::recent_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].source, "ax-watcher");
  EXPECT_EQ(errors[0].message, msg);
  diagnostics::reset_logs_dir_for_testing(std::nullopt);
}

}  // namespace
}  // namespace tq::meeting_watcher::ax
