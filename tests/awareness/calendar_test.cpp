// Calendar events and links, the OAuth client, the accounts file, and the event reads and
// token refreshes against a stand-in Google.
#include "awareness/calendar.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "fakes/fake_secret.hpp"
#include "support/fake_google.hpp"
#include "util/clock.hpp"
#include "util/fs.hpp"

namespace tq::calendar {
namespace {

namespace stdfs = std::filesystem;
using testing::Canned;

// A private folder for one test. mkdtemp replaces the six X characters in the string it is given,
// hence the mutable copy. The removal takes an error code so that a failed cleanup does not throw
// from the destructor.
struct TempDir {
  stdfs::path root;
  TempDir() {
    std::string t = (stdfs::temp_directory_path() / "tq-cal-XXXXXX").string();
    root = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

// Midnight UTC as the base for expected times. Adding 9 * 3,600,000 ms gives 09:00, the hour most
// of the cases and the fixture's clock use.
constexpr int64_t k20250304 = 1'741'046'400'000;  // 2025-03-04T00:00:00Z

// This is form encoding, not plain percent-encoding: a space becomes "+", the star stays, and the
// tilde turns into %7E. Other text is escaped byte by byte in UTF-8, so one accented letter gives
// two escapes.
TEST(CalendarText, FormEncodingKeepsOnlyTheUnreservedSet) {
  const std::pair<const char*, const char*> cases[] = {
      {"ada@olvik.com", "ada%40olvik.com"},
      {"team calendar", "team+calendar"},
      {"a*b-c.d_e~f", "a*b-c.d_e%7Ef"},
      {"x+y/z?#&=", "x%2By%2Fz%3F%23%26%3D"},
      {"2025-03-04T09:00:00Z", "2025-03-04T09%3A00%3A00Z"},
      {"Zoë", "Zo%C3%AB"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(form_encode(in), want) << in;
  // Names and values are escaped before being joined, so an "&" inside a value can't be read as a
  // separator. An empty value keeps its "=".
  EXPECT_EQ(form_pairs({{"a b", "c&d"}, {"e", ""}}), "a+b=c%26d&e=");
}

TEST(CalendarText, EventTimes) {
  auto t = [](std::optional<std::string> dt, std::optional<std::string> d) {
    return ev_time_ms(EvTime{std::move(dt), std::move(d)});
  };
  struct Case {
    std::optional<std::string> date_time, date;
    std::optional<int64_t> want;
  };
  // Offsets are applied before comparing: 20:30 on the 3rd at -12:30 is 09:00 UTC on the 4th.
  // Fractions are cut to milliseconds, so .123789 adds 123. The date field accepts single-digit
  // months and days but no time part, and it counts just when dateTime is absent.
  const Case cases[] = {
      {"2025-03-04T10:00:00+01:00", {}, k20250304 + 9 * 3'600'000},
      {"2025-03-04T09:00:00Z", {}, k20250304 + 9 * 3'600'000},
      {"2025-03-04t09:00:00z", {}, k20250304 + 9 * 3'600'000},
      {"2025-03-03T20:30:00-12:30", {}, k20250304 + 9 * 3'600'000},
      {"2025-03-04T09:00:00.123789Z", {}, k20250304 + 9 * 3'600'000 + 123},
      {"2025-03-04T09:00:00", {}, std::nullopt},           // no offset
      {"2025-02-29T09:00:00Z", {}, std::nullopt},          // not a leap year
      {"2024-02-29T00:00:00Z", {}, 1'709'164'800'000},
      {"1969-12-31T23:59:59Z", {}, -1000},
      {"garbage", "2025-03-04", std::nullopt},             // a bad dateTime: the date is not tried
      {{}, "2025-03-04", k20250304},                       // midnight UTC, not local
      {{}, "2025-3-4", k20250304},
      {{}, "2025-03-04T00:00:00Z", std::nullopt},
      {{}, "2025-13-01", std::nullopt},
      {{}, {}, std::nullopt},
  };
  // A zone far from UTC makes a mistaken local-time conversion visible, since the expected
  // midnight would shift by many hours.
  setenv("TZ", "Pacific/Auckland", 1);
  for (const auto& c : cases)
    EXPECT_EQ(t(c.date_time, c.date), c.want) << c.date_time.value_or("-") << " / " << c.date.value_or("-");
  EXPECT_EQ(ev_time_ms(std::nullopt), std::nullopt);

  // Milliseconds are dropped by rounding down, not towards zero: 999 ms past the second still
  // prints that second, and -1 ms prints the last second of 1969.
  EXPECT_EQ(rfc3339_utc(k20250304 + 9 * 3'600'000 + 999), "2025-03-04T09:00:00Z");
  EXPECT_EQ(rfc3339_utc(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339_utc(951'782'400'000), "2000-02-29T00:00:00Z");
}

TEST(CalendarText, MeetingLinksAndPlatforms) {
  // Matching ignores letter case and doesn't need a valid address. The two query-string rows show
  // a difference between the Zoom domains: zoom.us counts wherever it appears in the text,
  // zoom.com does not.
  const std::pair<std::optional<std::string>, MeetingPlatform> platforms[] = {
      {"https://us02web.zoom.us/j/123", MeetingPlatform::zoom},
      {"https://acme.zoom.com/j/1", MeetingPlatform::zoom},
      {"https://example.com/?next=zoom.us", MeetingPlatform::zoom},  // the first Zoom domain anywhere
      {"https://example.com/?next=zoom.com", MeetingPlatform::other},
      {"https://TEAMS.Microsoft.com/l/meetup-join/x", MeetingPlatform::teams},
      {"https://teams.live.com/meet/9", MeetingPlatform::teams},
      {"https://meet.google.com/abc-defg-hij", MeetingPlatform::meet},
      {"https://acme.webex.com/meet/ada", MeetingPlatform::webex},
      {"not a url but meet.google.com", MeetingPlatform::meet},
      {"https://example.com/call", MeetingPlatform::other},
      {"", MeetingPlatform::other},
      {std::nullopt, MeetingPlatform::other},
  };
  for (const auto& [link, want] : platforms) EXPECT_EQ(detect_platform(link), want) << link.value_or("null");

  const std::pair<std::optional<std::string>, std::optional<std::string>> links[] = {
      {"Join: https://meet.google.com/abc-defg-hij.", "https://meet.google.com/abc-defg-hij"},
      {"(https://zoom.us/j/1)", std::nullopt},  // the piece starts with "("
      {"call https://zoom.us/j/1),;.]}", "https://zoom.us/j/1"},
      {"<https://teams.microsoft.com/l/x>", "https://teams.microsoft.com/l/x"},
      {"href=\"https://acme.webex.com/m\"", "https://acme.webex.com/m"},
      {"see https://example.com/x then\u00a0https://meet.google.com/q", "https://meet.google.com/q"},
      {"HTTPS://meet.google.com/q", std::nullopt},
      {"ftp://meet.google.com/q", std::nullopt},
      {"no link at all", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [txt, want] : links) EXPECT_EQ(find_meeting_url(txt), want) << txt.value_or("null");
}

// For JSON that is expected to convert. Records that must be refused are checked through
// ev_from_json directly.
Ev ev_of(const char* json) { return ev_from_json(Json::parse(json)).value(); }

TEST(CalendarEvents, ConversionOfGoogleEvents) {
  struct Case {
    const char* what;
    const char* json;
    std::function<void(const CalendarEvent&)> check;
  };
  // The rows fix the order in which a link is looked for: the hangout link, then the first video
  // entry point, then the description, then the location. A source that is present can end the
  // search without giving a usable link: an empty hangout link is kept as it is, and a video entry
  // without an address leaves the event with none.
  const Case cases[] = {
      {"bare", R"({})",
       [](const CalendarEvent& e) {
         EXPECT_EQ(e.id, "");
         // A missing summary gets the placeholder, while an empty one stays empty, as the next
         // case shows.
         EXPECT_EQ(e.title, "(no title)");
         // An event without a readable start is still converted, with 0 for its times, instead of
         // being refused.
         EXPECT_EQ(e.start_ms, 0);
         EXPECT_EQ(e.end_ms, 0);
         EXPECT_EQ(e.meeting_url, std::nullopt);
         EXPECT_EQ(e.platform, MeetingPlatform::other);
       }},
      {"empty title stays, no end ends at start",
       R"({"summary":"","start":{"dateTime":"2025-03-04T09:00:00Z"}})",
       [](const CalendarEvent& e) {
         EXPECT_EQ(e.title, "");
         EXPECT_EQ(e.end_ms, e.start_ms);
         EXPECT_EQ(e.start_ms, k20250304 + 9 * 3'600'000);
       }},
      {"bad dateTime beside a date", R"({"start":{"dateTime":"soon","date":"2025-03-04"}})",
       [](const CalendarEvent& e) { EXPECT_EQ(e.start_ms, 0); }},
      {"attendees", R"({"attendees":[{"email":"ADA@Olvik.com"},{"email":"b@x.io","displayName":"Bo","responseStatus":"declined"},{"self":true}]})",
       [](const CalendarEvent& e) {
         ASSERT_EQ(e.attendees.size(), 3u);
         // The user is recognised in two ways: by an address equal to the account's, ignoring
         // letter case, or by Google's own self flag, which is enough even without an address, as
         // in the third attendee.
         EXPECT_TRUE(e.attendees[0].is_self) << "same address in other letter case";
         EXPECT_EQ(e.attendees[1], (Attendee{"b@x.io", "Bo", false, "declined"}));
         EXPECT_EQ(e.attendees[2], (Attendee{std::nullopt, std::nullopt, true, std::nullopt}));
       }},
      {"hangout link wins, even empty", R"({"hangoutLink":"","description":"https://zoom.us/j/1"})",
       [](const CalendarEvent& e) { EXPECT_EQ(e.meeting_url, ""); }},
      {"video entry wins over the description",
       R"({"conferenceData":{"entryPoints":[{"entryPointType":"phone","uri":"tel:1"},{"entryPointType":"video","uri":"https://meet.google.com/v"}]},"description":"https://zoom.us/j/1"})",
       [](const CalendarEvent& e) {
         // The phone entry comes first in the list and is skipped because its type is not video.
         EXPECT_EQ(e.meeting_url, "https://meet.google.com/v");
         EXPECT_EQ(e.platform, MeetingPlatform::meet);
       }},
      {"video entry without uri: later entries are not tried",
       R"({"conferenceData":{"entryPoints":[{"entryPointType":"video"},{"entryPointType":"video","uri":"https://meet.google.com/v"}]},"description":"x"})",
       [](const CalendarEvent& e) { EXPECT_EQ(e.meeting_url, std::nullopt); }},
      {"an unknown link in the description: the location is tried",
       R"({"description":"https://example.com/x","location":"Room 1 / https://acme.webex.com/m"})",
       [](const CalendarEvent& e) {
         EXPECT_EQ(e.meeting_url, "https://acme.webex.com/m");
         EXPECT_EQ(e.platform, MeetingPlatform::webex);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CalendarEvent e = ev_to_calendar_event(ev_of(c.json), "ada@olvik.com", "cal-1");
    EXPECT_EQ(e.account_email, "ada@olvik.com");
    EXPECT_EQ(e.calendar_id, "cal-1");
    c.check(e);
  }
  // A listed key of the wrong type makes the record unreadable; unlisted ones are ignored.
  EXPECT_FALSE(ev_from_json(Json::parse(R"({"summary":3})")).ok());
  EXPECT_FALSE(ev_from_json(Json::parse(R"({"attendees":[{"self":"yes"}]})")).ok());
  // An explicit null counts as an absent key, so it does not make the record unreadable.
  EXPECT_TRUE(ev_from_json(Json::parse(R"({"summary":null,"colorId":7})")).ok());

  // An all-day event with no end: the start is midnight UTC and the end takes the same value. The
  // sole attendee has another address than the account, so is_self is false.
  CalendarEvent e = ev_to_calendar_event(ev_of(R"({"id":"e1","summary":"Sync","hangoutLink":"https://meet.google.com/a",
      "attendees":[{"email":"b@x.io"}],"start":{"date":"2025-03-04"}})"), "me@x.io", "c");
  // The comparison is on the exact text, so key order matters as well as values, and missing
  // attendee fields are written as null instead of being left out.
  EXPECT_EQ(json::dump(e.to_json()),
            R"({"id":"e1","title":"Sync","start_ms":1741046400000,"end_ms":1741046400000,)"
            R"("attendees":[{"email":"b@x.io","name":null,"is_self":false,"response_status":null}],)"
            R"("meeting_url":"https://meet.google.com/a","platform":"meet","account_email":"me@x.io","calendar_id":"c"})");
}

TEST(CalendarClient, GoogleProviderSources) {
  TempDir dir;
  // A different host for each role shows that every finished address is built from its own base,
  // which one shared host would hide.
  const GoogleEndpoints ep{"https://a.test", "https://t.test", "https://u.test", "https://api.test"};
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<std::string> file;  // oauth.json
    // Holds the expected client id when ok is true and the expected message when it is false. An
    // empty string on a failing row means the message is not compared.
    std::string id_or_error;
    std::optional<std::string> secret;
    bool ok;
  };
  // Built at run time because the message names the full path of the file in this test's temporary
  // folder.
  const std::string missing = "Google client ID not configured. Set QUENNET_GOOGLE_CLIENT_ID (and "
                              "QUENNET_GOOGLE_CLIENT_SECRET) or create " + (dir.root / "oauth.json").string() +
                              ". See docs/CALENDAR_SETUP.md.";
  // A variable that is set wins even when it is empty: the first row's file is broken JSON and
  // would fail if it were read. An id that is not valid UTF-8 counts as unset instead. In the
  // file, a secret of the wrong type is ignored, but an id of the wrong type is an error.
  const Case cases[] = {
      {"empty id from the environment, file not read", {{kClientIdVar, ""}}, "{", "", std::nullopt, true},
      {"id and secret from the environment", {{kClientIdVar, "e"}, {kClientSecretVar, "s"}}, std::nullopt, "e", "s", true},
      {"id not valid text: the file is used", {{kClientIdVar, "\xff"}}, R"({"google":{"client_id":"f"}})", "f", std::nullopt, true},
      {"no file", {}, std::nullopt, missing, std::nullopt, false},
      {"file with secret", {}, R"({"google":{"client_id":"f","client_secret":"fs"},"x":1})", "f", "fs", true},
      {"numeric secret", {}, R"({"google":{"client_id":"f","client_secret":5}})", "f", std::nullopt, true},
      {"not json", {}, "{", "", std::nullopt, false},
      {"no google object", {}, R"({"microsoft":{}})", "oauth.json is missing a 'google' object", std::nullopt, false},
      {"not an object", {}, R"([1])", "oauth.json is missing a 'google' object", std::nullopt, false},
      {"numeric client id", {}, R"({"google":{"client_id":7}})", "oauth.json: google.client_id missing", std::nullopt, false},
      {"google not an object", {}, R"({"google":"x"})", "oauth.json: google.client_id missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder is shared by the cases, so the previous file has to go, or a row without a file
    // would read the one left over.
    stdfs::remove(dir.root / "oauth.json");
    if (c.file) {
      ASSERT_TRUE(fs::write_file_atomic(dir.root / "oauth.json", *c.file).ok());
    }
    auto env = [&](const std::string& n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto p = google_provider_from(env, dir.root, ep);
    ASSERT_EQ(p.ok(), c.ok) << (p.ok() ? "" : p.error().message());
    if (!c.ok) {
      if (!c.id_or_error.empty()) {
        EXPECT_EQ(p.error().message(), c.id_or_error);
      }
      continue;
    }
    EXPECT_EQ(p->client_id, c.id_or_error);
    EXPECT_EQ(p->client_secret, c.secret);
  }
  // The lookup answers every name with the same text, so the file left by the last case plays no
  // part and the checks below can look at the fixed parts and the addresses alone.
  auto p = google_provider_from([](const std::string&) { return std::optional<std::string>("id"); }, dir.root, ep).value();
  EXPECT_EQ(p.name, "google");
  EXPECT_EQ(p.auth_url, "https://a.test/o/oauth2/v2/auth");
  EXPECT_EQ(p.token_url, "https://t.test/token");
  EXPECT_EQ(p.userinfo_url, "https://u.test/v1/userinfo");
  EXPECT_EQ(p.api_base, "https://api.test");
  EXPECT_EQ(p.scope, "openid email https://www.googleapis.com/auth/calendar.calendarlist.readonly "
                     "https://www.googleapis.com/auth/calendar.events.readonly");
  // The folder may itself be a failure. With no id in the environment the file is needed, and the
  // folder's error comes back unchanged.
  auto no_dir = google_provider_from([](const std::string&) { return std::nullopt; }, Error("no home folder"), ep);
  EXPECT_EQ(no_dir.error().message(), "no home folder");
}

// ---- accounts ----

ConnectedAccount account(std::string email, std::vector<CalendarMeta> cals) {
  return ConnectedAccount{"google", std::move(email), std::move(cals)};
}

// The keyring and the clock are shared by each manager the fixture loads, so a second load()
// behaves like a restart: the file is read again and the stored tokens are still there, but
// nothing held in the first manager's memory is.
struct ManagerFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<fakes::FakeSecretStore> keys = std::make_shared<fakes::FakeSecretStore>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(k20250304 + 9 * 3'600'000);
  // The "sub" folder does not exist at first, so saving has to create it.
  stdfs::path file() const { return dir.root / "sub" / "calendars.json"; }
  CalendarManager load() { return CalendarManager::load(file(), keys, clock); }
  // The marker text keeps a file that can't be read apart from one that is empty.
  std::string file_text() const { return fs::read_file(file()).value_or("<missing>"); }
};

TEST_F(ManagerFixture, FileFormatAndLoading) {
  CalendarManager m = load();
  EXPECT_TRUE(m.accounts().empty()) << "no file";
  ASSERT_TRUE(m.persist().ok());
  EXPECT_EQ(file_text(), "[]");

  ASSERT_TRUE(m.add_account(account("a@x.io", {{"a@x.io", "A", true, true}, {"b", "B", false, false}}), "at", "rt").ok());
  // Pins the bytes on disk: two-space indentation, this key order and no newline at the end.
  EXPECT_EQ(file_text(), R"([
  {
    "provider": "google",
    "email": "a@x.io",
    "calendars": [
      {
        "id": "a@x.io",
        "summary": "A",
        "primary": true,
        "selected": true
      },
      {
        "id": "b",
        "summary": "B",
        "primary": false,
        "selected": false
      }
    ]
  }
])");
  size_t entries = 0;
  for (auto& e : stdfs::directory_iterator(file().parent_path())) ++entries, (void)e;
  EXPECT_EQ(entries, 1u) << "no temporary file left beside it";
  // Reading the file back must give accounts equal to those in memory, so nothing is lost on the
  // way to disk.
  EXPECT_EQ(load().accounts(), m.accounts());

  struct Case {
    const char* text;
    size_t accounts;
  };
  // A bad record makes the whole file count as empty, and loading reports no error. Unknown keys
  // are ignored, and primary and selected default to false, which is why the first row still
  // loads. Missing calendars, a missing summary, a flag that is not a boolean, a different
  // top-level shape and trailing text each give zero accounts.
  const Case cases[] = {
      {R"([{"provider":"google","email":"e","calendars":[{"id":"i","summary":"s","color":1}],"x":2}])", 1},
      {R"([{"provider":"google","email":"e","calendars":[{"id":"i"}]}])", 0},       // summary required
      {R"([{"provider":"google","email":"e","calendars":[{"id":"i","summary":"s","primary":1}]}])", 0},
      {R"([{"provider":"google","email":"e"}])", 0},
      {R"({"accounts":[]})", 0},
      {R"([{"provider":"google","email":"e","calendars":[]}] trailing)", 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::write_file_atomic(file(), c.text).ok());
    auto l = load();
    EXPECT_EQ(l.accounts().size(), c.accounts) << c.text;
    if (c.accounts) {
      EXPECT_EQ(l.accounts()[0].calendars[0], (CalendarMeta{"i", "s", false, false}));
    }
  }
}

TEST_F(ManagerFixture, ConnectAgainDisconnectAndSelect) {
  CalendarManager m = load();
  // Both accounts hold a calendar with the id "team", unselected at first, so the next step can
  // show that a selection goes by calendar id alone, not by account.
  ASSERT_TRUE(m.add_account(account("a@x.io", {{"a@x.io", "A", true, true}, {"team", "T", false, false}}), "at", "rt-a").ok());
  ASSERT_TRUE(m.add_account(account("b@x.io", {{"b@x.io", "B", true, true}, {"team", "T", false, false}}), "at", "rt-b").ok());
  // The list replaces the whole selection: the primary calendars are not in it and lose their
  // flag.
  ASSERT_TRUE(m.set_selected({"team"}).ok());
  EXPECT_FALSE(m.accounts()[0].calendars[0].selected);
  EXPECT_TRUE(m.accounts()[0].calendars[1].selected) << "an id in two accounts gets the flag in both";
  EXPECT_TRUE(m.accounts()[1].calendars[1].selected);

  // Connecting again: the old selection is added to the fresh list, the account moves to
  // the end and its refresh token is replaced.
  ASSERT_TRUE(m.add_account(account("a@x.io", {{"a@x.io", "A", true, true}, {"team", "T", false, false}, {"new", "N", false, false}}),
                            "at2", "rt-a2").ok());
  ASSERT_EQ(m.accounts().size(), 2u);
  EXPECT_EQ(m.accounts()[1].email, "a@x.io");
  // The first flag comes from the fresh list, although the old record had it cleared. The second
  // comes from the old record, although the fresh list has it off. The third calendar is new and
  // unselected, so it stays off.
  const std::vector<bool> flags = {m.accounts()[1].calendars[0].selected, m.accounts()[1].calendars[1].selected,
                                   m.accounts()[1].calendars[2].selected};
  EXPECT_EQ(flags, (std::vector<bool>{true, true, false}));
  // Keyring items are named by provider and address joined with a colon. The direct get and remove
  // calls in these tests depend on that form.
  EXPECT_EQ(keys->get("google:a@x.io"), "rt-a2");
  EXPECT_EQ(load().accounts(), m.accounts());

  ASSERT_TRUE(m.set_selected({}).ok());
  for (const auto& a : m.accounts())
    for (const auto& c : a.calendars) EXPECT_FALSE(c.selected);

  // A keyring that refuses leaves everything as it was.
  keys->fail(fakes::FakeSecretStore::Fail::save);
  auto refused = m.add_account(account("c@x.io", {}), "at", "rt");
  EXPECT_EQ(refused.error().message(), "keychain save");
  keys->fail(fakes::FakeSecretStore::Fail::entry);
  EXPECT_EQ(m.add_account(account("c@x.io", {}), "at", "rt").error().message(), "keychain entry");
  EXPECT_EQ(m.disconnect("google", "b@x.io").error().message(), "keychain entry");
  keys->fail(fakes::FakeSecretStore::Fail::remove);
  EXPECT_EQ(m.disconnect("google", "b@x.io").error().message(), "keychain delete: keyring is locked");
  EXPECT_EQ(m.accounts().size(), 2u);
  keys->fail(fakes::FakeSecretStore::Fail::none);

  // The item already gone: still a success, and the record goes.
  ASSERT_TRUE(keys->remove("google:b@x.io").value());
  ASSERT_TRUE(m.disconnect("google", "b@x.io").ok());
  ASSERT_EQ(m.accounts().size(), 1u);
  EXPECT_EQ(load().accounts().size(), 1u);
  // An account that was never connected is no error either, so a repeated disconnect does no harm.
  EXPECT_TRUE(m.disconnect("google", "nobody@x.io").ok());
}

// A plain file occupies the place of the folder, so saving can't succeed, while loading just
// starts empty. The call reports the failure, but the account is already in the list, so a caller
// must not read the error as "nothing happened".
TEST_F(ManagerFixture, APersistFailureKeepsTheChangeInMemory) {
  ASSERT_TRUE(fs::write_file_atomic(dir.root / "sub", "a file where the folder should be").ok());
  CalendarManager m = load();
  auto st = m.add_account(account("a@x.io", {}), "at", "rt");
  EXPECT_EQ(st.error().message(), "persist calendars");
  EXPECT_EQ(m.accounts().size(), 1u);
}

// ---- tokens and reads against the stand-in ----

struct GoogleFixture : ManagerFixture {
  testing::FakeGoogle g;
  OAuthProvider client = g.provider();
  CalendarManager m = load();
  void SetUp() override {
    keys->put("google:a@x.io", "rt a/1");
    keys->put("google:b@x.io", "rt-b");
    m = load();
  }
  // Writes the account to the file, then loads a new manager so that the "seed" access token is
  // forgotten and the next read has to ask the token endpoint. The refresh token already in the
  // keyring is passed back in, since add_account would otherwise replace it.
  void connect_without_token(const std::string& email, std::vector<CalendarMeta> cals) {
    ASSERT_TRUE(m.add_account(account(email, std::move(cals)), "seed", keys->get("google:" + email).value_or("rt")).ok());
    m = load();  // a fresh launch: nothing cached
  }
};

TEST_F(GoogleFixture, TokenAnswers) {
  struct Case {
    const char* what;
    Canned answer;
    const char* error;        // nullptr: a token
    int64_t cached_secs = 0;  // how long it is used without asking again
  };
  // A token is used for its lifetime less 60 s, but for at least 60 s. A missing lifetime counts
  // as an hour: 3600 - 60 = 3540. With 100 s, 40 would remain, so the floor of 60 applies, as it
  // does for 30 s. The HTTP status is not consulted; an error key in the body decides, even beside
  // a token, and a negative lifetime makes the answer unreadable.
  const Case cases[] = {
      {"no lifetime", {200, R"({"access_token":"t"})"}, nullptr, 3540},
      {"short lifetime", {200, R"({"access_token":"t","expires_in":30})"}, nullptr, 60},
      {"a hundred seconds", {200, R"({"access_token":"t","expires_in":100})"}, nullptr, 60},
      {"status not looked at", {500, R"({"access_token":"t","expires_in":3600,"refresh_token":"dropped"})"}, nullptr, 3540},
      {"error with description", {400, R"({"error":"invalid_grant","error_description":"Token has been revoked."})"},
       "token endpoint error: invalid_grant Token has been revoked."},
      {"error alone", {400, R"({"error":"invalid_grant"})"}, "token endpoint error: invalid_grant "},
      {"error beside a token", {200, R"({"error":"x","access_token":"t"})"}, "token endpoint error: x "},
      {"no token", {200, R"({"token_type":"Bearer"})"}, "no access_token in response"},
      {"not json", {200, "<html>rt a/1</html>"}, "parse token response"},
      {"negative lifetime", {200, R"({"access_token":"t","expires_in":-5})"}, "parse token response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto lk = g.lock();
      g.refresh_answer = c.answer;
    }
    g.clear();
    // A new manager for each case; otherwise a token cached by the previous one would answer and
    // no request would be made.
    m = load();
    auto t = m.access_token(client, "a@x.io");
    if (c.error) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().message(), c.error);
      // The answer that is not JSON repeats the start of the refresh token, so this check would
      // catch a response body copied into the error chain.
      EXPECT_EQ(t.error().chain().find("rt a"), std::string::npos) << "no token in an error";
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().chain();
    EXPECT_EQ(t.value(), "t");
    // One millisecond before the limit the cached token is still used. The single millisecond
    // added further down lands exactly on the limit, where a new request is due, so the limit
    // itself already counts as expired.
    clock->advance(c.cached_secs * 1000 - 1);
    EXPECT_EQ(m.access_token(client, "a@x.io").value(), "t");
    EXPECT_EQ(g.token_bodies.size(), 1u) << "cached";
    clock->advance(1);
    EXPECT_TRUE(m.access_token(client, "a@x.io").ok());
    EXPECT_EQ(g.token_bodies.size(), 2u) << "expired";
    EXPECT_EQ(keys->get("google:a@x.io"), "rt a/1") << "a refresh token in the answer is dropped";
  }
  // The space and the slash in the stored token show that the body is form-encoded. With no client
  // secret the parameter is left out, not sent empty.
  EXPECT_EQ(g.token_bodies.at(0), "grant_type=refresh_token&refresh_token=rt+a%2F1&client_id=cid.apps");
  auto with_secret = g.provider("s&1");
  {
    auto lk = g.lock();
    g.refresh_answer = {200, R"({"access_token":"t"})"};
  }
  g.clear();
  // Reloaded so that no cached token stands in for the request whose body is checked next.
  m = load();
  ASSERT_TRUE(m.access_token(with_secret, "a@x.io").ok());
  EXPECT_EQ(g.token_bodies.at(0), "grant_type=refresh_token&refresh_token=rt+a%2F1&client_id=cid.apps&client_secret=s%261");

  // There is no keyring item for this address, which gives the same message as a keyring that
  // fails to load.
  EXPECT_EQ(m.access_token(client, "nobody@x.io").error().message(), "keychain load (not connected?)");
  keys->fail(fakes::FakeSecretStore::Fail::entry);
  EXPECT_EQ(load().access_token(client, "a@x.io").error().message(), "keychain entry");
}

TEST_F(GoogleFixture, AStalledTokenEndpointFailsInTime) {
  {
    auto lk = g.lock();
    g.refresh_answer.delay_ms = 1500;
  }
  // The answer is held back for 1500 ms and the client gives up after 200 ms, so the call ends in
  // an error well before the server replies.
  client.total_timeout_ms = 200;
  auto t = m.access_token(client, "a@x.io");
  EXPECT_EQ(t.error().message(), "token request");
  OAuthProvider down = client;
  // A refused connection is expected at this port, and it gives the same message as the timeout,
  // so a caller can't tell the two apart by the message alone.
  down.token_url = "http://127.0.0.1:1/token";
  EXPECT_EQ(m.access_token(down, "a@x.io").error().message(), "token request");
}

std::string ev_json(const char* id, const char* start) {
  // Doubled braces are how fmt writes a literal brace. The id is also used as the summary.
  return fmt::format(R"({{"id":"{}","summary":"{}","start":{{"dateTime":"{}"}}}})", id, id, start);
}

TEST_F(GoogleFixture, EventListAcrossSelectedCalendars) {
  connect_without_token("a@x.io", {{"a@x.io", "A", true, true}, {"team room", "T", false, true}, {"off", "O", false, false}});
  // The second account has one calendar that is refused and one with an unreadable body. Neither
  // may cost the events of the first account.
  connect_without_token("b@x.io", {{"b@x.io", "B", true, true}, {"broken", "X", false, true}});
  {
    auto lk = g.lock();
    // The later event is listed first, so the expected order can't come from the server's order;
    // the manager has to sort.
    g.events["a@x.io"] = {200, "{\"items\":[" + ev_json("a1", "2025-03-04T10:00:00Z") + "," +
                                   ev_json("a2", "2025-03-04T09:30:00Z") + "]}"};
    g.events["team+room"] = {200, "{\"items\":[" + ev_json("t1", "2025-03-04T10:00:00Z") + "]}"};
    // A 403 with an error object has no items, so it counts as an empty list and passes silently.
    // The next answer has items of the wrong type, which is a parse failure and is logged.
    g.events["b@x.io"] = {403, R"({"error":{"code":403,"message":"forbidden"}})"};
    g.events["broken"] = {200, R"({"items":{"not":"an array"}})"};
  }
  g.clear();
  ::testing::internal::CaptureStderr();
  auto evs = m.fetch_events(client, 0, 2);
  const std::string logs = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(evs.ok()) << evs.error().chain();
  std::vector<std::string> ids;
  for (const auto& e : evs.value()) ids.push_back(e.id + "@" + e.calendar_id);
  // The event at 09:30 moves ahead of the two at 10:00. Those two tie and keep the order in which
  // their calendars were read.
  EXPECT_EQ(ids, (std::vector<std::string>{"a2@a@x.io", "a1@a@x.io", "t1@team room"})) << "by start, ties in gathering order";
  EXPECT_EQ(logs, "[calendar] events for b@x.io/broken failed: parse events\n") << "an error body logs nothing";

  const std::string q = "?timeMin=2025-03-04T09%3A00%3A00Z&timeMax=2025-03-04T09%3A02%3A00Z&singleEvents=true&orderBy=startTime&maxResults=50";
  // One token request per account serves all its calendars, accounts are read in file order, and
  // the unselected calendar is never asked for.
  const std::vector<std::string> want = {
      "POST /token",
      "GET /calendar/v3/calendars/a%40x.io/events" + q,
      "GET /calendar/v3/calendars/team+room/events" + q,
      "POST /token",
      "GET /calendar/v3/calendars/b%40x.io/events" + q,
      "GET /calendar/v3/calendars/broken/events" + q,
  };
  EXPECT_EQ(g.targets(), want);
  EXPECT_EQ(g.bearers()[1], "Bearer at-2");

  ASSERT_TRUE(m.set_selected({}).ok());
  g.clear();
  EXPECT_TRUE(m.fetch_events(client, 0, 2).value().empty());
  EXPECT_TRUE(g.targets().empty()) << "nothing selected: no request";

  // A token that can't be had ends the whole read.
  ASSERT_TRUE(m.set_selected({"a@x.io", "b@x.io"}).ok());
  // The reload drops the cached access tokens. Without it the failing keyring might not be touched
  // at all, and the read would succeed.
  m = load();
  keys->fail(fakes::FakeSecretStore::Fail::load);
  EXPECT_EQ(m.fetch_events(client, 0, 2).error().message(), "keychain load (not connected?)");
}

TEST_F(GoogleFixture, SingleEventOutcomes) {
  EXPECT_EQ(m.fetch_event(client, "e1").error().message(), "no connected calendar account");
  // The unselected calendar is listed first, so asking the second one first can come from its
  // selection and not from list order. Unlike the event list, a single-event lookup also goes on
  // to unselected calendars.
  connect_without_token("a@x.io", {{"a1", "A", false, false}, {"a2", "A2", false, true}});
  const std::string found = ev_json("e 1", "2025-03-04T10:00:00Z");
  struct Case {
    const char* what;
    std::map<std::string, Canned> answers;  // a1, a2 (a2 is asked first: it is selected)
    std::optional<std::string> calendar;    // where it was found
    const char* error;
  };
  // The first calendar that has the event ends the search. Otherwise one answer of 404 or 410 is
  // enough to conclude there is no such event, even if another calendar refused, and the result is
  // empty without an error. If no calendar gave such an answer, the failure seen last is returned,
  // which the final two rows show by swapping the order.
  const Case cases[] = {
      {"found in the selected one first", {{"a2", {200, found}}, {"a1", {200, found}}}, "a2", nullptr},
      {"missing in one, found in the other", {{"a2", {410, "{}"}}, {"a1", {200, found}}}, "a1", nullptr},
      {"404 beside a 403 is no event", {{"a2", {403, "{}"}}, {"a1", {404, "{}"}}}, std::nullopt, nullptr},
      {"403 only", {{"a2", {403, "{}"}}, {"a1", {403, "{}"}}}, std::nullopt, "event request failed: HTTP 403 Forbidden"},
      {"unreadable, then forbidden", {{"a2", {200, "{"}}, {"a1", {500, "{}"}}}, std::nullopt,
       "event request failed: HTTP 500 Internal Server Error"},
      {"forbidden, then unreadable", {{"a2", {403, "{}"}}, {"a1", {200, R"({"summary":1})"}}}, std::nullopt, "parse event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto lk = g.lock();
      g.single = c.answers;
    }
    g.clear();
    ::testing::internal::CaptureStderr();
    auto r = m.fetch_event(client, "e 1");
    const std::string logs = ::testing::internal::GetCapturedStderr();
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      // The unselected calendar is asked last and fails in each error case, so its log line must
      // be there whatever happened to the first.
      EXPECT_NE(logs.find("[calendar] event e 1 via a@x.io/a1 failed: "), std::string::npos) << logs;
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().chain();
    // An empty result is compared as such, so this line also covers the case where the lookup
    // succeeds and finds no event.
    EXPECT_EQ(r.value() ? std::optional<std::string>(r.value()->calendar_id) : std::nullopt, c.calendar);
    if (c.calendar) {
      EXPECT_EQ(r.value()->id, "e 1");
    }
  }
  // Left from the last case: the second calendar asked is the unselected one, and the space in the
  // event id is sent as "+".
  EXPECT_EQ(g.targets().back(), "GET /calendar/v3/calendars/a1/events/e+1");

  keys->fail(fakes::FakeSecretStore::Fail::load);
  // Loaded again so that the failing keyring is reached instead of a cached token.
  m = load();
  ::testing::internal::CaptureStderr();
  auto r = m.fetch_event(client, "e1");
  const std::string logs = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.error().message(), "keychain load (not connected?)");
  // Two lines for one account: the token is tried again for each of its two calendars, since a
  // failure doesn't end the loop. The log carries the whole error chain, while the returned
  // message holds just the outermost part.
  EXPECT_EQ(logs, "[calendar] token for a@x.io failed: keychain load (not connected?): no item in the keyring\n"
                  "[calendar] token for a@x.io failed: keychain load (not connected?): no item in the keyring\n");
}

}  // namespace
}  // namespace tq::calendar
