// Auto-record passes at a fixed time over stand-in ports: the settings as stored, the
// window and capture gates, the choice of meeting and the once-per-run rule.
#include "awareness/auto_record.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tq::auto_record {
namespace {

using calendar::Attendee;
using calendar::CalendarEvent;

constexpr int64_t kNow = 1'741'078'800'000;  // 2025-03-04T09:00:00Z
constexpr int64_t kMin = 60'000;

// Builds an event that passes the filters as it stands: the user has accepted, a second person
// attends, and there is a known meeting link. A test can then spoil one property at a time. The
// start is an offset from kNow, so a negative value means the meeting is already under way.
CalendarEvent meeting(std::string id, int64_t start_in_ms, int64_t length_ms = 30 * kMin) {
  CalendarEvent e;
  e.id = id;
  e.title = "Sync " + id;
  e.start_ms = kNow + start_in_ms;
  e.end_ms = e.start_ms + length_ms;
  e.attendees = {Attendee{"me@x.io", "Me", true, "accepted"}, Attendee{"bo@y.io", "Bo", false, std::nullopt}};
  e.meeting_url = "https://meet.google.com/abc-defg-hij";
  e.platform = calendar::MeetingPlatform::meet;
  return e;
}

struct Ports {
  std::map<std::string, Json> settings{{"autoRecordEnabled", true}};
  bool in_front = false, capture = false, provider_ok = true, fetch_ok = true, emit_ok = true;
  std::vector<CalendarEvent> events;
  std::vector<std::pair<int64_t, int64_t>> fetches;
  int shows = 0;
  std::vector<Json> emitted;

  Deps deps() {
    Deps d;
    d.setting = [this](const std::string& k) -> std::optional<Json> {
      auto it = settings.find(k);
      return it == settings.end() ? std::nullopt : std::optional<Json>(it->second);
    };
    d.window_in_front = [this] { return in_front; };
    d.show_window = [this] { ++shows; };
    d.capture_running = [this] { return capture; };
    d.provider = [this]() -> Result<calendar::OAuthProvider> {
      if (!provider_ok) return make_error("Google client ID not configured");
      return calendar::OAuthProvider{};
    };
    d.fetch_events = [this](const calendar::OAuthProvider&, int64_t from, int64_t to)
        -> Result<std::vector<CalendarEvent>> {
      // The range is noted before the failure flag is looked at, so a failed read still counts as
      // one fetch.
      fetches.emplace_back(from, to);
      if (!fetch_ok) return make_error("keychain load (not connected?)");
      return events;
    };
    d.emit = [this](const std::string& name, const Json& payload) -> Status {
      EXPECT_EQ(name, "calendar://auto-record");
      // Recorded before the failure is returned, so this list counts attempts to emit, not
      // successes.
      emitted.push_back(payload);
      if (!emit_ok) return make_error("no window");
      return ok();
    };
    return d;
  }
};

TEST(AutoRecordSettings, ReadAsStored) {
  struct Case {
    std::optional<Json> enabled, lead;
    bool want_on;
    int64_t want_lead;
  };
  // Just the JSON boolean true switches the feature on; the text "true" and the number 1 do not. A
  // negative lead becomes 0, and a value that is no integer falls back to 1, which includes 2.0
  // because it parses as a floating-point number. The largest signed 64-bit value is kept, while
  // the largest unsigned one does not fit and gives 1.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, 1},
      {Json(true), Json(10), true, 10},
      {Json("true"), Json(0), false, 0},
      {Json(1), Json(-3), false, 0},
      {Json(true), Json(2.5), true, 1},
      {Json(true), Json::parse("2.0"), true, 1},
      {Json(true), Json("5"), true, 1},
      {Json(true), Json::parse("18446744073709551615"), true, 1},
      {Json(true), Json::parse("9223372036854775807"), true, INT64_MAX},
  };
  for (const auto& c : cases) {
    auto s = read_settings([&](const std::string& k) { return k == "autoRecordEnabled" ? c.enabled : c.lead; });
    EXPECT_EQ(s.enabled, c.want_on) << (c.enabled ? c.enabled->dump() : "absent");
    EXPECT_EQ(s.lead_minutes, c.want_lead) << (c.lead ? c.lead->dump() : "absent");
  }
}

TEST(AutoRecordPass, WhichMeetingTriggers) {
  struct Case {
    const char* what;
    std::optional<Json> lead;
    std::vector<CalendarEvent> events;
    std::optional<std::string> want;  // the triggered id
    // Upper end of the range asked of the calendar, in minutes. The rows follow lead + 1 with a
    // floor of 2: lead 10 gives 11, lead 5 gives 6, and leads 0 and 1 both give 2.
    int64_t look_ahead;
  };
  CalendarEvent declined = meeting("declined", 0);
  declined.attendees[0].response_status = "declined";
  CalendarEvent alone = meeting("alone", 0);
  // Keeps the first attendee, who is the user, so nobody else is left in the meeting.
  alone.attendees.resize(1);
  CalendarEvent nobody = meeting("nobody", 0);
  nobody.attendees.clear();
  CalendarEvent no_link = meeting("no-link", 0);
  no_link.meeting_url = "https://example.com/room";
  CalendarEvent null_link = meeting("null-link", 0);
  null_link.meeting_url = std::nullopt;
  // Both ends of the window are pinned. With the default lead of one minute, a start exactly
  // 60,000 ms ahead triggers and one at 61,000 ms does not. A 30-minute meeting that began 30
  // minutes ago ends exactly at kNow and counts as over. Between two starts at two minutes ahead,
  // the one listed first is taken.
  const Case cases[] = {
      {"lead absent: one minute ahead", std::nullopt, {meeting("a", kMin)}, "a", 2},
      {"lead absent: a second too far", std::nullopt, {meeting("a", kMin + 1000)}, std::nullopt, 2},
      {"lead 10: eleven minutes looked at", Json(10), {meeting("a", 10 * kMin)}, "a", 11},
      {"lead 0: only started meetings", Json(0), {meeting("soon", 1000), meeting("on", -5 * kMin)}, "on", 2},
      {"lead -3 counts as 0", Json(-3), {meeting("soon", 1000)}, std::nullopt, 2},
      {"lead -3, a meeting under way", Json(-3), {meeting("on", -kMin)}, "on", 2},
      {"lead 2.5 counts as 1", Json(2.5), {meeting("a", 2 * kMin)}, std::nullopt, 2},
      {"ended exactly now", Json(5), {meeting("over", -30 * kMin, 30 * kMin)}, std::nullopt, 6},
      {"declined, alone, nobody, no meeting link", Json(5), {declined, alone, nobody, no_link, null_link}, std::nullopt, 6},
      {"the earliest start wins", Json(5), {meeting("late", 4 * kMin), meeting("early", 2 * kMin), meeting("tie", 2 * kMin)},
       "early", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ports p;
    // The key is left out, not stored as null, when the case has no lead, so the default path is
    // what runs.
    if (c.lead) p.settings["autoRecordLeadMinutes"] = *c.lead;
    p.events = c.events;
    Triggered trig;
    ManualClock clock(kNow);
    auto got = run_pass(clock, p.deps(), trig);
    ASSERT_EQ(p.fetches.size(), 1u);
    EXPECT_EQ(p.fetches[0], (std::pair<int64_t, int64_t>(0, c.look_ahead)));
    EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, c.want);
    EXPECT_EQ(p.shows, c.want ? 1 : 0);
    ASSERT_EQ(p.emitted.size(), c.want ? 1u : 0u);
    if (c.want) {
      EXPECT_EQ(p.emitted[0]["id"], *c.want);
      EXPECT_TRUE(trig.contains(*c.want));
    }
  }
}

// The calendar holds a meeting starting right now that would trigger, so the one thing a case
// changes is what stops the pass. The reads flag tells whether the pass got as far as the
// calendar; that is so for the failing list alone, because the other gates come earlier.
TEST(AutoRecordPass, GatesBeforeTheCalendarIsRead) {
  struct Case {
    const char* what;
    std::function<void(Ports&)> set;
    bool reads;
  };
  const Case cases[] = {
      {"off", [](Ports& p) { p.settings.erase("autoRecordEnabled"); }, false},
      {"on as the text true", [](Ports& p) { p.settings["autoRecordEnabled"] = "true"; }, false},
      {"window in front", [](Ports& p) { p.in_front = true; }, false},
      {"recording", [](Ports& p) { p.capture = true; }, false},
      {"no OAuth client", [](Ports& p) { p.provider_ok = false; }, false},
      {"the list fails", [](Ports& p) { p.fetch_ok = false; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ports p;
    p.events = {meeting("a", 0)};
    c.set(p);
    Triggered trig;
    ManualClock clock(kNow);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(run_pass(clock, p.deps(), trig));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "these end silently";
    EXPECT_EQ(p.fetches.size(), c.reads ? 1u : 0u);
    EXPECT_EQ(p.shows, 0);
    EXPECT_FALSE(trig.contains("a"));
  }
}

TEST(AutoRecordPass, EachMeetingOncePerRun) {
  Ports p;
  p.settings["autoRecordLeadMinutes"] = 5;
  // With a lead of 5 minutes both meetings qualify in the first pass: one began 90 s ago, the
  // other starts in 180 s. The earlier start is taken first, and the second pass reaches the other
  // because the first id is already in trig.
  p.events = {meeting("on", -90 * 1000), meeting("next", 3 * kMin)};
  Triggered trig;
  ManualClock clock(kNow);
  Deps d = p.deps();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_pass(clock, d, trig)->id, "on");
  // The second emit fails, yet the pass still returns the meeting and marks it as done, so the
  // third pass finds nothing left.
  p.emit_ok = false;
  EXPECT_EQ(run_pass(clock, d, trig)->id, "next");
  EXPECT_FALSE(run_pass(clock, d, trig)) << "an emit failure does not offer it again";
  const std::string logs = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(logs,
            "[auto-record] headless trigger for 'Sync on' (start in -90s, window hidden)\n"
            "[auto-record] headless trigger for 'Sync next' (start in 180s, window hidden)\n"
            "[auto-record] emit failed: no window\n");
  EXPECT_EQ(p.emitted[0], meeting("on", -90 * 1000).to_json());

  // The loop: first pass after 5 s, then every 30 s, until stopped.
  Ports q;
  q.settings.erase("autoRecordEnabled");
  ManualClock lc(kNow);
  StopFlag stop;
  Deps ld = q.deps();
  int passes = 0;
  // Replaces the port's own lookup with a counter. It returns nothing, so auto-record reads as off
  // and the loop does no more than read its two settings in each pass.
  ld.setting = [&](const std::string&) -> std::optional<Json> {
    // With two reads per pass, the fifth read is the first one of pass three. The pass still makes
    // its second read before the loop sees the stop, which gives six.
    if (++passes == 5) stop.request_stop();  // during the third pass
    return std::nullopt;
  };
  run_loop(ld, lc, stop);
  EXPECT_EQ(passes, 6) << "two keys per pass, three passes";
  // The manual clock moves by the loop's waits: 5 s before the first pass and 30 s before the
  // second and third, 65 s in total. A stop seen after the third pass adds no further wait.
  EXPECT_EQ(lc.wall_ms() - kNow, 5'000 + 30'000 * 2);
}

}  // namespace
}  // namespace tq::auto_record
