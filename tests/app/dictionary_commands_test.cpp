// The dictionary commands through the dispatcher, on a state whose address books are a
// fake, whose Google is a stand-in on loopback and whose keyring lives in memory.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "app/commands/dictionary.hpp"
#include "app_fixture.hpp"
#include "core/diagnostics.hpp"
#include "fakes/fake_contacts.hpp"
#include "fakes/fake_secret.hpp"
#include "support/fake_google.hpp"
#include "util/fs.hpp"

namespace tq::app {
namespace {

namespace stdfs = std::filesystem;
using commands::Outcome;
using dictionary::DictionaryTerm;

// One day in milliseconds: 24 * 60 * 60 * 1000. It ages stored terms by 31 days and puts the
// calendar event one day back.
constexpr int64_t kDay = 86'400'000;

// Fixture that runs commands by name against a freshly built state. A test calls start() first,
// because st(), call(), stored() and put() all go through the app that start() creates.
struct DictionaryCommands : ::testing::Test {
  test::TempHome home;
  testing::FakeGoogle g;
  std::shared_ptr<fakes::FakeSecretStore> keys = std::make_shared<fakes::FakeSecretStore>();
  // Replaced by each start(). The state shares the same object, so a test can read back how often
  // it was asked and with which timeout.
  std::shared_ptr<testing::FakeContacts> book;
  std::unique_ptr<test::TestApp> t;
  int runs = 0;

  // The calendar scan needs the client id from the environment; one test unsets it to get the
  // no_calendar answer. The logs directory is created before the journals are pointed at it.
  void SetUp() override {
    setenv("QUENNET_GOOGLE_CLIENT_ID", "cid.apps", 1);
    stdfs::create_directories(home.logs());
    diagnostics::reset_logs_dir_for_testing(home.logs());
  }
  // The app goes first, while its environment and its journals are still in place. Clearing the
  // override keeps later tests from writing into this test's home.
  void TearDown() override {
    t.reset();
    unsetenv("QUENNET_GOOGLE_CLIENT_ID");
    diagnostics::reset_logs_dir_for_testing(std::nullopt);
  }
  // With `account`, one connected account whose one calendar holds `events`.
  void start(contacts::ReadResult contacts = std::vector<contacts::Contact>{}, bool account = true,
             const std::string& events = R"({"items":[]})") {
    book = std::make_shared<testing::FakeContacts>(std::move(contacts));
    if (account) {
      // The account file, the keyring entry and the event answer must name the same address, or
      // the scan would not find its token or its events.
      ASSERT_TRUE(fs::write_file_atomic(home.data() / "calendars.json",
                                        R"([{"provider":"google","email":"ada@olvik.com","calendars":[)"
                                        R"({"id":"ada@olvik.com","summary":"Ada","primary":true,"selected":true}]}])")
                      .ok());
      keys->put("google:ada@olvik.com", "rt-1");
      g.events["ada@olvik.com"] = {200, events};
    }
    // Each start has a store of its own.
    t.reset();
    // The old app is already destroyed here. Plain assignment would build the new one while the
    // old one still lived.
    t = std::make_unique<test::TestApp>(commands::build_registry(), false);
    Services s;
    s.secrets = keys;
    s.google = g.endpoints();
    s.contacts = book;
    // The counter names the file, so a second start() in one test opens quennet-2.sqlite and finds
    // none of the terms stored in quennet-1.sqlite.
    t->app->manage(AppState::build(db::Db::open((home.data() / fmt::format("quennet-{}.sqlite", ++runs)).string()).value(), s));
  }
  AppState& st() { return *t->app->state(); }
  Outcome call(const std::string& name, Json args = Json::object()) { return t->call(name, std::move(args)); }
  // Reads the database directly, so what a command answers can be compared with what was really
  // saved.
  std::vector<DictionaryTerm> stored() { return st().db.lock()->list_dictionary_terms().value(); }
  // Inserts a row without the command's cleaning and duplicate check, which lets a test choose
  // source, age and flags. The id is "id-" plus the term, so "Zoe Ng" is addressed as "id-Zoe Ng".
  // Both timestamps get the same value.
  void put(const std::string& term, const std::string& source, int64_t last_seen, bool pinned = false,
           bool person = false, bool enabled = true) {
    DictionaryTerm d{"id-" + term, term, source, enabled, pinned, person, last_seen, last_seen};
    ASSERT_TRUE(st().db.lock()->insert_dictionary_term(d).ok());
  }
  // A journal that has not been written yet reads as empty, so its size can be taken before the
  // first entry.
  std::string journal(const char* file) {
    auto r = fs::read_file(home.logs() / file);
    return r.ok() ? r.value() : "";
  }
};

std::string nth_times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Adds one term, adds it again in another case, then runs a table of borderline entries against
// the same store.
TEST_F(DictionaryCommands, AddCleansChecksAndDeduplicates) {
  start();
  // The outer blanks are cut and the run of three inner spaces becomes one.
  Outcome first = call("dictionary_add", Json{{"term", " Ada   Lovelace\t"}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["duplicate"], false);
  EXPECT_EQ(first.value["existingId"], nullptr);
  const Json term = first.value["term"];
  EXPECT_EQ(term["term"], "Ada Lovelace");
  EXPECT_TRUE(std::regex_match(term["id"].get<std::string>(), std::regex("dt_[0-9a-f]{32}"))) << term["id"];
  EXPECT_EQ(term["lastSeenAt"], term["createdAt"]);
  // Comparing the dumps checks key order as well as values: the answer is the stored row exactly.
  EXPECT_EQ(json::dump(term), json::dump(stored().at(0).to_json()));
  EXPECT_NE(journal(diagnostics::kActivationFile).find("source=manual size_bucket=lt10"), std::string::npos);

  const auto before = stored();
  // Differs from the stored term in case both ways, so only a comparison that ignores case can
  // catch it.
  Outcome again = call("dictionary_add", Json{{"term", "ADA lovelace"}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(json::dump(again.value), fmt::format(R"({{"duplicate":true,"term":null,"existingId":"{}"}})",
                                                 term["id"].get<std::string>()));
  EXPECT_EQ(stored(), before) << "the existing term is left as it was";

  struct Case {
    std::string entry;
    std::optional<std::string> stored;  // none: rejected
  };
  // The length limit counts scalar values, not bytes: 64 two-byte letters pass, 65 fail. The 65
  // use another letter, so an entry cut down to 64 would show up as a new term, not as a
  // duplicate. Control characters are dropped from within a word. The literal "Gr\x07" is split
  // because a, c and e are hex digits and would be read into the escape.
  const Case cases[] = {
      {nth_times("\xc3\xa9", 64), nth_times("\xc3\xa9", 64)},  // 64 scalar values, 128 bytes
      {nth_times("\xc3\xa8", 65), std::nullopt},
      {"", std::nullopt},
      {" \t\n\x01\x7f", std::nullopt},
      {"Gr\x07" "ace\x1b Hopper", "Grace Hopper"},
  };
  for (const auto& c : cases) {
    Outcome o = call("dictionary_add", Json{{"term", c.entry}});
    if (!c.stored) {
      EXPECT_FALSE(o.ok) << c.entry;
      // Too long, empty, and empty after cleaning all get this one message.
      EXPECT_EQ(o.value, "enter a term first");
    } else {
      ASSERT_TRUE(o.ok) << o.value.dump();
      EXPECT_EQ(o.value["term"]["term"], *c.stored);
    }
  }
  // Ada Lovelace, the 64 letters and Grace Hopper; no rejected entry left a row.
  EXPECT_EQ(stored().size(), 3u);
}

TEST_F(DictionaryCommands, RemoveAllThenRestoreWhatIsStillFree) {
  start();
  for (const char* t : {"Ada Lovelace", "Grace Hopper", "Quennet"}) ASSERT_TRUE(call("dictionary_add", Json{{"term", t}}).ok);
  // Pinning one term shows that remove-all takes pinned terms too, and that the restore brings the
  // flag back.
  const std::string pinned_id = stored().back().id;
  ASSERT_TRUE(call("dictionary_set_pinned", Json{{"id", pinned_id}, {"pinned", true}}).ok);
  // An unknown id yields a null value.
  EXPECT_TRUE(call("dictionary_set_pinned", Json{{"id", "dt_nobody"}, {"pinned", true}}).value.is_null());
  const auto before = stored();

  Outcome removed = call("dictionary_remove_all");
  ASSERT_TRUE(removed.ok);
  ASSERT_EQ(removed.value.size(), 3u);
  // The answer holds the full rows in list order, so it can be handed back to the restore as it
  // is.
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(removed.value[i], before[i].to_json());
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(call("dictionary_remove_all").value, Json::array());

  // Typed in again meanwhile: its fold is taken, so the restore skips it.
  Outcome retyped = call("dictionary_add", Json{{"term", "grace hopper"}});
  ASSERT_TRUE(retyped.ok);
  // Five entries go into the restore: the three removed ones and two made to be refused. Grace
  // Hopper's fold is taken, the blank term has nothing left to fold, and the last one reuses a
  // living id. That leaves two.
  Json list = removed.value;
  Json empty_fold = before[0].to_json();
  empty_fold["id"] = "dt_blank";
  empty_fold["term"] = "  ";
  Json taken_id = before[0].to_json();
  taken_id["id"] = retyped.value["term"]["id"];
  taken_id["term"] = "Someone Else";
  list.push_back(empty_fold);
  list.push_back(taken_id);
  Outcome restored = call("dictionary_restore", Json{{"terms", list}});
  ASSERT_TRUE(restored.ok) << restored.value.dump();
  EXPECT_EQ(restored.value, 2);
  const auto after = stored();
  // The two restored terms plus the one typed in again.
  ASSERT_EQ(after.size(), 3u);
  // Whole rows are compared, so id, timestamps and the pinned flag must survive the round trip.
  for (const auto& old : before) {
    if (old.term == "Grace Hopper") continue;
    EXPECT_NE(std::find(after.begin(), after.end(), old), after.end()) << old.term << " as it was";
  }

  Json missing = before[0].to_json();
  missing.erase("pinned");
  EXPECT_FALSE(call("dictionary_restore", Json{{"terms", Json::array({missing})}}).ok) << "every key is required";
}

// Follows the read-only commands from an empty store through filtering by flag, kind and source to
// an empty names list again.
TEST_F(DictionaryCommands, ListPeopleNamesAndBiasStatus) {
  start();
  Outcome empty = call("dictionary_list");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(json::dump(empty.value),
            R"({"terms":[],"sources":{"manual":true,"contacts":true,"calendar":true},"activeCount":0,"cap":40})");
  EXPECT_TRUE(call("dictionary_bias_status").value.is_null()) << "nothing transcribed yet";

  // Offsets of a millisecond give each row its own time, so the newest-first order is definite.
  const int64_t now = tq::now_ms();
  // The last three rows each miss one condition for the names list: Off Person is disabled, Olvik
  // is not a person, and Cal Person comes from the source switched off below.
  put("Zoe Ng", "contacts", now, false, true);
  put("ada Byron", "manual", now + 1, false, true);
  put("Off Person", "manual", now + 2, false, true, false);
  put("Olvik", "calendar", now + 3, false, false);
  put("Cal Person", "calendar", now + 4, false, true);
  ASSERT_TRUE(call("dictionary_set_source_enabled", Json{{"source", "calendar"}, {"enabled", false}}).ok);
  EXPECT_FALSE(call("dictionary_set_source_enabled", Json{{"source", "fax"}, {"enabled", false}}).ok);
  Outcome names = call("dictionary_people_names");
  ASSERT_TRUE(names.ok);
  EXPECT_EQ(names.value, (Json{"Zoe Ng", "ada Byron"})) << "byte order; disabled, non-persons and switched-off sources out";

  Outcome listed = call("dictionary_list");
  ASSERT_TRUE(listed.ok);
  // The list keeps disabled terms and those of a switched-off source; only the names and the
  // active count leave them out.
  EXPECT_EQ(listed.value["terms"].size(), 5u);
  EXPECT_EQ(listed.value["terms"][0]["term"], "Cal Person") << "newest first";
  EXPECT_EQ(listed.value["sources"]["calendar"], false);
  // Of the five, Off Person is disabled and both calendar terms belong to a source that is off,
  // which leaves Zoe Ng and ada Byron.
  EXPECT_EQ(listed.value["activeCount"], 2) << "enabled terms of sources switched on";

  ASSERT_TRUE(call("dictionary_set_enabled", Json{{"id", "id-Zoe Ng"}, {"enabled", false}}).ok);
  ASSERT_TRUE(call("dictionary_remove", Json{{"id", "id-ada Byron"}}).ok);
  EXPECT_EQ(call("dictionary_people_names").value, Json::array());

  *st().dictionary_bias.lock() = dictionary::BiasStatus{true, 2, 1, 1234};
  // The status is put straight into the state, so this checks only how the command reports it.
  EXPECT_EQ(json::dump(call("dictionary_bias_status").value),
            R"({"applied":true,"activeTerms":2,"corrections":1,"atMs":1234})");
  EXPECT_TRUE(call("dictionary_open_contacts_settings").value.is_null());
}

// A refused or unreadable address book is still a successful command: the failure travels in the
// status and detail fields and is journalled.
TEST_F(DictionaryCommands, ContactsScanOutcomes) {
  using contacts::Failure;
  struct Case {
    std::string name;
    contacts::ReadResult book;
    std::string answer;
    std::string journal;  // empty: none
  };
  // These give three terms: one for each name and one for "Analytical Engines". A contact without
  // that third field gives one, as the refresh test shows.
  const std::vector<contacts::Contact> people = {{"Ada", "Lovelace", "Analytical Engines"}, {"Grace", "Hopper", std::nullopt}};
  // For a denial the reader's own text "no" is replaced by a fixed message, while an unreadable
  // book passes its text on.
  const Case cases[] = {
      {"names", people, R"({"status":"ok","added":3,"refreshed":0,"detail":null})", ""},
      {"none", std::vector<contacts::Contact>{}, R"({"status":"empty","added":0,"refreshed":0,"detail":null})", ""},
      {"denied", Failure{Failure::Kind::denied, "no"},
       R"({"status":"denied","added":0,"refreshed":0,"detail":"contacts access denied"})",
       "contacts scan failed: contacts access denied"},
      {"unreadable", Failure{Failure::Kind::unreadable, "the address books can't be read"},
       R"({"status":"error","added":0,"refreshed":0,"detail":"the address books can't be read"})",
       "contacts scan failed: the address books can't be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one logs directory, so only what is appended after this size belongs to the
    // current case.
    const size_t journal_before = journal(diagnostics::kErrorsFile).size();
    start(c.book);
    Outcome o = call("dictionary_scan_contacts");
    ASSERT_TRUE(o.ok) << o.value.dump();
    EXPECT_EQ(json::dump(o.value), c.answer);
    EXPECT_EQ(book->last_timeout_ms, 30'000);
    const std::string errors = journal(diagnostics::kErrorsFile).substr(journal_before);
    if (c.journal.empty()) {
      EXPECT_EQ(errors, "");
    } else {
      EXPECT_NE(errors.find(c.journal), std::string::npos) << errors;
      EXPECT_NE(errors.find("\"dictionary\""), std::string::npos) << errors;
    }
  }
  // Seen again: refreshed, not added.
  start(people);
  // Both scans run on the same store, so the second meets the three terms of the first.
  ASSERT_TRUE(call("dictionary_scan_contacts").ok);
  EXPECT_EQ(json::dump(call("dictionary_scan_contacts").value), R"({"status":"ok","added":0,"refreshed":3,"detail":null})");
}

// Builds an answer with a single half-hour event from yesterday. Without people the event is still
// there, only with no attendees, so an empty scan comes from missing invitees and not from a
// missing event.
std::string invitees(const std::vector<std::pair<std::string, std::string>>& people) {
  Json attendees = Json::array();
  for (const auto& [mail, name] : people) attendees.push_back({{"email", mail}, {"displayName", name}});
  const int64_t at = tq::now_ms() - kDay;
  return json::dump(Json{{"items",
                          Json::array({{{"id", "e1"},
                                        {"summary", "Sync"},
                                        {"start", {{"dateTime", calendar::rfc3339_utc(at)}}},
                                        {"end", {{"dateTime", calendar::rfc3339_utc(at + 1'800'000)}}},
                                        {"attendees", attendees}}})}});
}

// Covers pruning: old calendar terms go only in a scan that found candidates, and pinned terms and
// those of other sources stay.
TEST_F(DictionaryCommands, CalendarScanStoresInviteesAndPrunesOnlyAfterFindingSome) {
  start(std::vector<contacts::Contact>{}, true, invitees({{"grace@hopper.io", "Grace Hopper"}}));
  // Old enough for the scan to prune an unpinned calendar term.
  const int64_t old = tq::now_ms() - 31 * kDay;
  put("Stale Person", "calendar", old);
  put("Pinned Person", "calendar", old, true);
  put("Old Contact", "contacts", old);

  {
    auto lk = g.lock();
    g.events["ada@olvik.com"] = {200, invitees({})};
  }
  Outcome none = call("dictionary_scan_calendar");
  ASSERT_TRUE(none.ok) << none.value.dump();
  EXPECT_EQ(none.value["status"], "empty");
  EXPECT_EQ(stored().size(), 3u) << "nothing pruned without candidates";

  {
    auto lk = g.lock();
    g.events["ada@olvik.com"] = {200, invitees({{"grace@hopper.io", "Grace Hopper"}})};
  }
  Outcome found = call("dictionary_scan_calendar");
  ASSERT_TRUE(found.ok) << found.value.dump();
  // One invitee gives two terms, the full name and the surname.
  EXPECT_EQ(json::dump(found.value), R"({"status":"ok","added":2,"refreshed":0,"detail":null})");
  std::vector<std::string> terms;
  for (const auto& t : stored()) terms.push_back(t.term);
  std::sort(terms.begin(), terms.end());
  // Three planted and two found, less Stale Person, makes four. They are sorted first so that the
  // check does not depend on the store's order.
  EXPECT_EQ(terms, (std::vector<std::string>{"Grace Hopper", "Hopper", "Old Contact", "Pinned Person"}));
  EXPECT_NE(journal(diagnostics::kActivationFile).find("source=calendar size_bucket=lt10"), std::string::npos);

  ::testing::internal::CaptureStderr();
  // Called directly on the same store and answers, so the two terms just added are now refreshed.
  commands::dictionary_autoscan_task(*t->app, st());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[dictionary] calendar autoscan: 0 added, 2 refreshed"), std::string::npos) << log;
}

// With nothing to scan the answer is no_calendar, and neither the store nor the log is touched.
TEST_F(DictionaryCommands, CalendarScanWithoutClientAccountOrToken) {
  start(std::vector<contacts::Contact>{}, false);
  put("Stale Person", "calendar", tq::now_ms() - 31 * kDay);
  EXPECT_EQ(call("dictionary_scan_calendar").value["status"], "no_calendar") << "no account";
  unsetenv("QUENNET_GOOGLE_CLIENT_ID");
  EXPECT_EQ(call("dictionary_scan_calendar").value["status"], "no_calendar") << "no client";
  ::testing::internal::CaptureStderr();
  commands::dictionary_autoscan_task(*t->app, st());
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[dictionary]"), std::string::npos) << "nothing to say";
  // The term is past the pruning age, so its survival shows that no pruning took place.
  EXPECT_EQ(stored().size(), 1u) << "store untouched";
}

TEST_F(DictionaryCommands, CalendarFetchFailureIsAnAnswerAndJournalled) {
  start(std::vector<contacts::Contact>{}, true, invitees({{"grace@hopper.io", "Grace Hopper"}}));
  {
    auto lk = g.lock();
    // The token refresh is refused, although the event answer set up above would have given
    // invitees.
    g.refresh_answer = {400, R"({"error":"invalid_grant","error_description":"Token has been revoked."})"};
  }
  Outcome o = call("dictionary_scan_calendar");
  ASSERT_TRUE(o.ok) << o.value.dump();
  EXPECT_EQ(o.value["status"], "error");
  // Only the presence of a message is checked, since its wording is left open here.
  EXPECT_TRUE(o.value["detail"].is_string());
  EXPECT_NE(journal(diagnostics::kErrorsFile).find("calendar scan failed: "), std::string::npos);
  EXPECT_TRUE(stored().empty());
}

// A source counts for the refresh once the store holds a term from it; a manual term starts no
// scan.
TEST_F(DictionaryCommands, RefreshRescansOnlySourcesWithTerms) {
  start(std::vector<contacts::Contact>{{"Ada", "Lovelace", std::nullopt}}, true,
        invitees({{"grace@hopper.io", "Grace Hopper"}}));
  ASSERT_TRUE(call("dictionary_add", Json{{"term", "Quennet"}}).ok);
  Outcome manual_only = call("dictionary_refresh");
  ASSERT_TRUE(manual_only.ok);
  EXPECT_EQ(manual_only.value, Json::array());
  EXPECT_EQ(book->reads, 0);
  EXPECT_TRUE(g.targets().empty()) << "no scan ran";

  // One recent term for each source makes it eligible without giving the scan anything to prune.
  // Neither name matches a scanned person, hence no refreshed terms in the answers below.
  put("Old Contact", "contacts", tq::now_ms());
  put("Old Invitee", "calendar", tq::now_ms());
  // Switched off, still rescanned.
  ASSERT_TRUE(call("dictionary_set_source_enabled", Json{{"source", "contacts"}, {"enabled", false}}).ok);
  Outcome both = call("dictionary_refresh");
  ASSERT_TRUE(both.ok) << both.value.dump();
  EXPECT_EQ(json::dump(both.value),
            R"([{"status":"ok","added":1,"refreshed":0,"detail":null},{"status":"ok","added":2,"refreshed":0,"detail":null}])")
      << "Contacts first";
}

}  // namespace
}  // namespace tq::app
