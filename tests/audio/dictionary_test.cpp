/*
 * Covers the dictionary of names and terms from end to end: folding and cleaning text, collecting
 * terms from contacts and calendar events, storing them, choosing those that fit the speech
 * prompt, and correcting transcript segments with them. Scans produce items that the upsert writes
 * to the database, the prompt is built from the stored rows, and the same terms then drive the
 * correction once transcription is done. Folded text is the key that ties these steps together,
 * since it decides when two spellings are one term. Store tests run on an in-memory database, and
 * tests that check the journal redirect the logs folder for their duration.
 */
#include "audio/dictionary.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "audio/transcriber.hpp"
#include "core/calendar_types.hpp"
#include "core/db.hpp"
#include "core/diagnostics.hpp"
#include "fakes/fake_contacts.hpp"
#include "support/temp_dir.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace tq::dictionary {
namespace {

using contacts::Contact;
using testing::FakeContacts;
using testing::TempDir;

// Repeats a whole string rather than a byte, so a multi-byte character such as é stays intact and
// n counts characters when s is a single one.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The parameters put pinned before enabled because tests set it more often, while the struct takes
// enabled first, so the two swap places in the initialiser.
DictionaryTerm term(std::string text, std::string source, int64_t last_seen = 0, bool pinned = false,
                    bool enabled = true) {
  // Braced initialisers are evaluated left to right, so the id is built from text before text is
  // moved away. Reordering these fields would leave the id with a moved-from string.
  return DictionaryTerm{"dt_" + text, std::move(text), std::move(source), enabled, pinned, false, last_seen, 0};
}

db::Db memory_db() {
  // Each open of ":memory:" yields a separate, empty database, so tests share no rows.
  auto r = db::Db::open(":memory:");
  // A non-fatal check is used because the fatal macros need a function that returns void.
  EXPECT_TRUE(r.ok()) << r.error().chain();
  return std::move(r).value();
}

// Journals go to a temporary logs folder for the test's lifetime.
class Journaled : public ::testing::Test {
 protected:
  void SetUp() override { diagnostics::reset_logs_dir_for_testing(dir.path()); }
  // Runs before the member folder is destroyed, so the journal override is gone by the time its
  // directory is.
  void TearDown() override { diagnostics::reset_logs_dir_for_testing(std::nullopt); }
  // An unreadable or absent journal comes back as an empty string, which lets a test state that
  // nothing was written.
  std::string activation() const {
    auto r = fs::read_file(dir.path() / diagnostics::kActivationFile);
    return r ? *r : std::string();
  }
  TempDir dir;
};

TEST(DictionaryFold, TrimsAndLowerCasesEachCharacterOnItsOwn) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The trim also takes the no-break space U+00A0 and the em space U+2003, not just ASCII blanks,
  // while the single space inside a name is kept.
  const Case cases[] = {
      {"  Maren OLBECK\t", "maren olbeck"},
      {"\u00a0Ærø\u2003", "ærø"},
      {"ΟΔΟΣ", "οδοσ"},            // no final-sigma context: each Σ folds alone
      {"\u0130stanbul", "i\u0307stanbul"},  // one character may fold to two
      {"", ""},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(term_fold(c.in), c.want) << c.in;
}

TEST(DictionarySources, SwitchesAnswerPerSource) {
  // The switches are manual, contacts and calendar, in that order. "learned" has no switch of its
  // own in the JSON, yet it is refused here while manual and calendar are off.
  SourceToggles t{false, true, false};
  EXPECT_FALSE(t.allows("manual"));
  EXPECT_FALSE(t.allows("learned"));
  EXPECT_TRUE(t.allows("contacts"));
  EXPECT_FALSE(t.allows("calendar"));
  // Source names are compared with their case: even with the default switches, a capital C makes
  // the source unknown and therefore refused.
  EXPECT_FALSE(SourceToggles{}.allows("Contacts"));
  EXPECT_EQ(json::dump(t.to_json()), R"({"manual":false,"contacts":true,"calendar":false})");
}

TEST(DictionaryTermJson, FixedKeysBothFormsAndStrictReads) {
  DictionaryTerm t{"dt_1", "Quennet", "manual", true, false, true, 5, 4};
  // Compared as text, so both the key names and their order are fixed.
  const std::string want =
      R"({"id":"dt_1","term":"Quennet","source":"manual","enabled":true,"pinned":false,"isPerson":true,)"
      R"("lastSeenAt":5,"createdAt":4})";
  EXPECT_EQ(json::dump(t.to_json()), want);
  EXPECT_EQ(*DictionaryTerm::from_json(*json::parse_strict(want)), t);
  // The array form has no keys and relies on position alone, so its order must follow the object's
  // field order.
  EXPECT_EQ(*DictionaryTerm::from_json(*json::parse_strict(R"(["dt_1","Quennet","manual",true,false,true,5,4])")), t);

  struct Case {
    const char* text;
    const char* error;
  };
  // Reads are strict: a missing field, the number 1 in place of a boolean, and an array of seven
  // values instead of eight are each refused rather than filled in.
  const Case bad[] = {
      {R"({"id":"a","term":"t","source":"manual","enabled":true,"pinned":false,"lastSeenAt":1,"createdAt":1})",
       "missing field `isPerson`"},
      {R"({"id":"a","term":"t","source":"manual","enabled":1,"pinned":false,"isPerson":false,"lastSeenAt":1,)"
       R"("createdAt":1})",
       "enabled"},
      {R"(["a","t","manual",true,false,true,5])", "invalid length 7"},
  };
  for (const auto& c : bad) {
    auto r = DictionaryTerm::from_json(*json::parse_strict(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    // A substring search, so the test fixes the telling part of the message and leaves the wording
    // around it free.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

TEST(DictionarySanitize, CleansControlsAndWhitespaceWithinSixtyFourCharacters) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Tab and newline are control characters too, but they separate words, so they must count as
  // whitespace before the other controls are deleted. The literal split after \x01 keeps the
  // following e from being read as a hex digit. The limit applies after trimming, which is why 64
  // letters with outer blanks still pass.
  const Case cases[] = {
      {"  Maren\t\tOlbeck \n", "Maren Olbeck"},
      {"Qu\x01" "en\x7fnet", "Quennet"},
      {"A\u0090B", "AB"},                           // C1 controls go too
      {"Ærø\u2003Mølle", "Ærø Mølle"},              // any Unicode whitespace splits
      {" \t\x02\n ", std::nullopt},
      {"", std::nullopt},
      {repeat("é", 64), repeat("é", 64)},           // counted in characters, not bytes
      {repeat("é", 65), std::nullopt},
      {" " + repeat("a", 64) + "  ", repeat("a", 64)},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_term(c.in), c.want) << c.in;
}

TEST(DictionaryContacts, NamesThenOrganisationsPerContact) {
  // Fields are first name, last name and organisation. The name parts are cleaned and joined with
  // one space, so a blank part vanishes instead of leaving a gap, and a result of one letter is
  // dropped.
  const std::vector<Contact> people = {
      {"Maren", "Olbeck", "Quennet GmbH"},
      {std::nullopt, "Tharin", std::nullopt},  // last name alone
      {" ", "", "IO"},                         // no name; a two-letter organisation counts
      {"J", std::nullopt, "X"},                // one letter each: dropped
      {"Ann\tMarie", " Vos ", "Quennet GmbH"}, // not de-duplicated
  };
  // The flag is true for a person and false for an organisation. Each contact yields its name
  // first and then its organisation, in the order of the address book.
  const std::vector<ScannedItem> want = {
      {"Maren Olbeck", true}, {"Quennet GmbH", false}, {"Tharin", true},
      {"IO", false},          {"Ann Marie Vos", true}, {"Quennet GmbH", false},
  };
  EXPECT_EQ(contact_items(people), want);

  FakeContacts book(people);
  ContactsScan scan = scan_contacts(book);
  EXPECT_FALSE(scan.error);
  EXPECT_EQ(scan.items, want);
  // The scan passes the address book a limit of 30 seconds.
  EXPECT_EQ(book.last_timeout_ms, 30'000);
}

TEST(DictionaryContacts, FailuresCarryTheirStatus) {
  using K = contacts::Failure::Kind;
  struct Case {
    contacts::Failure failure;
    ScanStatus status;
    const char* message;
  };
  // A denial and a timeout get fixed wording in place of the source's own text, whereas an
  // unreadable book passes its message through. Only the denial has a status of its own here; the
  // other two report a general error.
  const Case cases[] = {
      {{K::denied, "org.freedesktop.DBus.Error.AccessDenied"}, ScanStatus::denied, "contacts access denied"},
      {{K::timed_out, "slow"}, ScanStatus::error, "contacts scan timed out"},
      {{K::unreadable, "contacts can't be read: no desktop session bus"}, ScanStatus::error,
       "contacts can't be read: no desktop session bus"},
  };
  for (const auto& c : cases) {
    FakeContacts book(c.failure);
    ContactsScan scan = scan_contacts(book);
    ASSERT_TRUE(scan.error);
    EXPECT_EQ(scan.error->status, c.status);
    EXPECT_EQ(scan.error->message, c.message);
    // A failed scan carries no items, so a caller cannot store part of a result.
    EXPECT_TRUE(scan.items.empty());
  }
  ScanResult r{ScanStatus::denied, 0, 0, std::string("contacts access denied")};
  EXPECT_EQ(json::dump(r.to_json()), R"({"status":"denied","added":0,"refreshed":0,"detail":"contacts access denied"})");
  // An absent detail is written as null, so the key is present either way.
  EXPECT_EQ(json::dump(ScanResult{ScanStatus::no_calendar, 1, 2, std::nullopt}.to_json()),
            R"({"status":"no_calendar","added":1,"refreshed":2,"detail":null})");
}

TEST(DictionaryCalendar, InviteeNamesAndCompaniesOnceEach) {
  auto invitee = [](std::optional<std::string> email, std::optional<std::string> name, bool is_self = false) {
    return calendar::Attendee{std::move(email), std::move(name), is_self, std::nullopt};
  };
  auto event = [](std::vector<calendar::Attendee> attendees) {
    calendar::CalendarEvent e;
    e.attendees = std::move(attendees);
    return e;
  };
  // A company name is the first label of the mail domain with a capital initial, so olvik.com
  // gives "Olvik" and Sub.ÉCOLE.fr gives "Sub". People and companies share one set of folded keys,
  // and the first use wins: the later attendee named "Olvik" adds nothing, because the company
  // took that key in the first event.
  const std::vector<calendar::CalendarEvent> events = {
      event({
          invitee("me@quennet.io", "Me Myself", true),              // the user: nothing at all
          invitee("maren@olvik.com", "Maren Olbeck"),
          invitee("tharin@gmail.com", "Tharin Vos"),               // consumer mail: no company
          invitee("x@ab.co", std::nullopt),                        // a label of two letters
          invitee("bob@Sub.ÉCOLE.fr", "bob@sub.ecole.fr"),         // a name with @ is no name
      }),
      event({
          invitee("MAREN@OLVIK.COM", "maren olbeck"),              // same keys again
          invitee("ops@olvik.com", "Olvik"),                       // the company key is taken
          invitee("nodomain", "  "),
          invitee("a@b@ferrund.org", std::nullopt),                // after the last @
          invitee(std::nullopt, "Q"),
      }),
  };
  const std::vector<ScannedItem> want = {
      {"Maren Olbeck", true}, {"Olvik", false}, {"Tharin Vos", true}, {"Sub", false}, {"Ferrund", false},
  };
  // Within an attendee the person comes before the company, and order of first appearance is kept
  // across events.
  EXPECT_EQ(calendar_terms(events), want);
  EXPECT_TRUE(calendar_terms({}).empty());
}

TEST(DictionaryUpsert, AddsRefreshesAndLeavesOtherSourcesAlone) {
  db::Db d = memory_db();
  ASSERT_TRUE(d.insert_dictionary_term({"dt_m", "Quennet", "manual", true, false, false, 5, 5}).ok());
  // "QUENNET" folds to the key of the manual row inserted above, so a contacts scan must neither
  // add it nor refresh it.
  const std::vector<ScannedItem> items = {{"Maren Olbeck", true}, {"QUENNET", false}, {"Olvik", false}};

  auto first = upsert_scanned(d, "contacts", items);
  ASSERT_TRUE(first.ok()) << first.error().chain();
  // The pair is terms added, then terms refreshed: Maren Olbeck and Olvik are new, and the manual
  // Quennet counts in neither number.
  EXPECT_EQ(*first, std::make_pair(uint64_t{2}, uint64_t{0}));
  auto second = upsert_scanned(d, "contacts", items);
  ASSERT_TRUE(second.ok());
  // The same items again find their own rows, so two are refreshed and nothing is duplicated.
  EXPECT_EQ(*second, std::make_pair(uint64_t{0}, uint64_t{2}));
  // From the calendar the same three items change nothing, because their keys already belong to
  // contacts or manual rows.
  EXPECT_EQ(*upsert_scanned(d, "calendar", items), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_EQ(*upsert_scanned(d, "contacts", {}), std::make_pair(uint64_t{0}, uint64_t{0}));

  auto maren = *d.dictionary_term_by_fold("maren olbeck");
  ASSERT_TRUE(maren);
  EXPECT_EQ(maren->source, "contacts");
  EXPECT_TRUE(maren->is_person && maren->enabled && !maren->pinned);
  EXPECT_EQ(maren->id.substr(0, 3), "dt_");
  // The id is the prefix "dt_" followed by a UUID, so the check skips three characters.
  EXPECT_TRUE(random::is_uuid(maren->id.substr(3)));
  EXPECT_GE(maren->last_seen_at, maren->created_at);
  auto manual = *d.dictionary_term_by_fold("quennet");
  EXPECT_EQ(manual->source, "manual");
  EXPECT_EQ(manual->last_seen_at, 5);  // not refreshed by another source's scan

  // Dropping the table makes the next statement fail, which shows that a database error comes back
  // as a failed result instead of zero counts.
  ASSERT_EQ(sqlite3_exec(d.raw(), "DROP TABLE dictionary_terms", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(upsert_scanned(d, "contacts", items).ok());
}

TEST_F(Journaled, SeedingReportsASizeBucket) {
  struct Case {
    uint64_t n;
    const char* bucket;
  };
  // The values sit on both sides of each edge. Upper edges belong to the lower bucket, so 100 is
  // still 10_100 and 101 opens 100_500, but 10 already leaves lt10.
  const Case cases[] = {{0, "lt10"},      {9, "lt10"},     {10, "10_100"}, {100, "10_100"},
                        {101, "100_500"}, {500, "100_500"}, {501, "gt500"}};
  for (const auto& c : cases) EXPECT_EQ(size_bucket(c.n), c.bucket) << c.n;
  record_seeded("contacts", 101);
  record_bias("failed");
  const std::string j = activation();
  // The journal holds the bucket for 101, not the exact count.
  EXPECT_NE(j.find(R"("event":"dictionary_seeded","detail":"source=contacts size_bucket=100_500")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("event":"dictionary_bias_applied","detail":"outcome=failed")"), std::string::npos) << j;
}

// The selection hands back pointers to terms, so the terms they refer to must still be alive when
// this copies their text.
std::vector<std::string> texts(const std::vector<const DictionaryTerm*>& sel) {
  std::vector<std::string> out;
  for (auto* t : sel) out.push_back(t->term);
  return out;
}

TEST(DictionaryPrompt, OrderPinnedSourceRecencyThenKeys) {
  // Pinned leads despite its recency of 1. Manual and learned terms share a rank and are ordered
  // by recency, so Learn at 20 precedes the terms at 10. Calendar ranks above contacts although
  // Con was seen later, and the unknown source and the disabled term drop out despite their 99.
  const std::vector<DictionaryTerm> terms = {
      term("Cal", "calendar", 50),        term("Con", "contacts", 90),
      term("Pinned", "contacts", 1, true), term("Man", "manual", 10),
      term("Learn", "learned", 20),        term("bb", "manual", 10),
      term("Ba", "manual", 10),            term("BA", "manual", 10),
      term("Other", "slack", 99),          term("Off", "manual", 99, false, false),
  };
  // Same recency: by folding key, a prefix first ("ba" < "bb" < "man"); then by text ("BA" < "Ba").
  const std::vector<std::string> want = {"Pinned", "Learn", "BA", "Ba", "bb", "Man", "Cal", "Con"};
  EXPECT_EQ(texts(select_prompt_terms(terms, SourceToggles{})), want);
  EXPECT_EQ(texts(select_prompt_terms(terms, SourceToggles{false, true, false})),
            (std::vector<std::string>{"Pinned", "Con"}));
  // A pin changes the order only: with its source switched off, even the pinned term is left out.
  EXPECT_TRUE(select_prompt_terms(terms, SourceToggles{false, false, false}).empty());
  EXPECT_EQ(glossary_text(select_prompt_terms(terms, SourceToggles{false, true, false})), "Glossary: Pinned, Con.");
  // With no terms there is no glossary at all, rather than an empty "Glossary: ." line.
  EXPECT_EQ(glossary_text({}), std::nullopt);
}

TEST(DictionaryPrompt, TermLimitAndBudget) {
  std::vector<DictionaryTerm> small;
  // The 50 terms reuse 26 letters, and 40 of them are selected, so repeated texts are not merged
  // at this stage.
  for (int i = 0; i < 50; ++i) small.push_back(term(std::string(1, static_cast<char>('A' + i % 26)) + "", "manual", 100 - i));
  EXPECT_EQ(select_prompt_terms(small, {}).size(), 40u);  // 40 × 2 = 80 of the budget

  // A term of 64 characters costs ceil(64 / 3) + 1 = 23 out of a budget of 200. The short terms
  // added next would cost 2 each and fit in the 16 left over, but selection ends at the first term
  // that does not fit instead of looking for smaller ones.
  std::vector<DictionaryTerm> long_first;
  for (int i = 0; i < 10; ++i) long_first.push_back(term(repeat(std::string(1, static_cast<char>('a' + i)), 64), "manual", 100));
  for (int i = 0; i < 5; ++i) long_first.push_back(term("x" + std::to_string(i), "manual", 1));
  auto sel = select_prompt_terms(long_first, {});
  EXPECT_EQ(sel.size(), 8u);  // 8 × 23 = 184; the ninth costs 23 > 16 and ends it

  // ceil(c / 3) + 1 each: 28 terms of 16 characters cost 196; a 9-character term costs the
  // 4 left exactly; then even a one-character term no longer fits.
  std::vector<DictionaryTerm> fill;
  // The letter and fifteen digits make 16 characters, so each costs 6 + 1 = 7 and 28 of them use
  // 196.
  for (int i = 0; i < 28; ++i) fill.push_back(term(fmt::format("t{:015d}", i), "manual", 100));
  fill.push_back(term("ninechars", "manual", 50));
  fill.push_back(term("z", "manual", 10));
  sel = select_prompt_terms(fill, {});
  ASSERT_EQ(sel.size(), 29u);
  EXPECT_EQ(sel.back()->term, "ninechars");

  std::vector<DictionaryTerm> thirteen;
  // Thirteen characters cost 5 + 1 = 6. After 33 terms only 2 units remain, so the budget ends
  // this selection before the limit of 40 terms does.
  for (int i = 0; i < 60; ++i) thirteen.push_back(term(fmt::format("t{:012d}", i), "manual", 100 - i));
  EXPECT_EQ(select_prompt_terms(thirteen, {}).size(), 33u);  // 6 each: 198
}

TEST(DictionaryPrompt, BuildsFromTheStore) {
  db::Db d = memory_db();
  auto empty = prompt_from_db(d);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->terms.empty());
  EXPECT_EQ(empty->prompt, std::nullopt);
  EXPECT_EQ(empty->active_terms, 0u);

  ASSERT_TRUE(d.insert_dictionary_term({"dt_1", "Quennet", "manual", true, false, false, 1, 1}).ok());
  ASSERT_TRUE(d.insert_dictionary_term({"dt_2", "Olvik", "contacts", true, false, false, 2, 2}).ok());
  auto b = prompt_from_db(d);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->terms.size(), 2u);
  // Quennet comes first although Olvik was seen later, because a manual term outranks a contact.
  EXPECT_EQ(b->prompt, "Glossary: Quennet, Olvik.");
  EXPECT_EQ(b->active_terms, 2u);
  // Switching a source off leaves its rows stored: the prompt loses Quennet, but the build still
  // lists both terms.
  ASSERT_TRUE(d.set_dictionary_source_enabled("manual", false).ok());
  b = prompt_from_db(d);
  EXPECT_EQ(b->prompt, "Glossary: Olvik.");
  EXPECT_FALSE(b->toggles.manual);
  EXPECT_EQ(b->terms.size(), 2u);  // all terms, for the correction
}

TEST(DictionaryCorrect, ReplacesSoundAlikeWordsKeepingPunctuationAndSpacing) {
  const std::vector<DictionaryTerm> terms = {
      term("Quennet", "manual"),      term("Olbeck", "contacts"),  term("Maren Olbeck", "contacts"),
      term("Kalvetta", "calendar"),   term("Thet", "manual"),      term("Phillipp", "manual"),
      term("Thing", "manual"),        term("Ax", "manual"),        term("Alfa Beta Gamma Delta Epsilo", "manual"),
      term("Zorvath", "manual", 0, false, false),
  };
  struct Case {
    const char* in;
    const char* want;
    uint64_t n;
  };
  // Each count is the number of replacements, and a two-word phrase counts as one. Where a comma
  // blocks the phrase, the words are tried one at a time, so "olbek" is still corrected.
  // Whitespace and surrounding punctuation must come out exactly as they went in.
  const Case cases[] = {
      {"we use quenet daily", "we use Quennet daily", 1},
      {"we use QUENNET daily", "we use QUENNET daily", 0},        // case alone is never corrected
      {"(quenet), then", "(Quennet), then", 1},
      {"thanks maren olbek for that", "thanks Maren Olbeck for that", 1},  // the longer phrase wins
      {"maren, olbek said", "maren, Olbeck said", 1},             // a comma inside blocks the phrase
      {"ask maren olbek, please", "ask Maren Olbeck, please", 1},
      {"quenet2 and quen@t", "quenet2 and quen@t", 0},            // digits and @ are never replaced
      {"  quenet\n\nand  kalveta\t", "  Quennet\n\nand  Kalvetta\t", 2},
      {"that is fine", "that is fine", 0},                         // a stop word is never replaced
      {"filip came", "filip came", 0},                             // lengths differ by 3
      {"we saw thinq ax", "we saw thinq ax", 0},                   // stop-word and short terms are no candidates
      {"alfa beta gamma delta epsilo", "alfa beta gamma delta epsilo", 0},
      {"sorvath", "sorvath", 0},                                   // disabled term
      {"quenet's kalveta", "quenet's Kalvetta", 1},                // an apostrophe stays in the core
      {"...", "...", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    std::vector<transcriber::Segment> segs = {{10, 20, c.in, "Speaker 1"}};
    // Segments are edited in place, so the times and the speaker label are checked to be untouched
    // as well.
    EXPECT_EQ(correct_segments(segs, terms, SourceToggles{}), c.n) << c.in;
    EXPECT_EQ(segs[0].text, c.want) << c.in;
    EXPECT_EQ(segs[0].start_ms, 10);
    EXPECT_EQ(segs[0].label, "Speaker 1");
  }
  std::vector<transcriber::Segment> segs = {{0, 1, "kalveta and quenet", "You"}, {1, 2, "quenet", "Me"}};
  // The total covers both segments, whatever their label. Kalvetta is a calendar term, so its
  // misspelling stays while that switch is off.
  EXPECT_EQ(correct_segments(segs, terms, SourceToggles{true, false, false}), 2u);  // calendar off
  EXPECT_EQ(segs[0].text, "kalveta and Quennet");
  EXPECT_EQ(segs[1].text, "Quennet");
}

TEST_F(Journaled, BiasStatusFollowsTheBuild) {
  std::vector<transcriber::Segment> segs = {{0, 1, "quenet", "You"}};
  PromptBuild b;
  // With no terms and no error there is no status and no journal entry, so an unused dictionary
  // leaves no trace.
  EXPECT_EQ(finish_bias(Result<PromptBuild>(b), segs), std::nullopt);  // empty store: nothing changes
  EXPECT_EQ(activation(), "");

  b.terms = {term("Quennet", "manual")};
  b.active_terms = 1;
  auto st = finish_bias(Result<PromptBuild>(b), segs);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->applied);
  EXPECT_EQ(st->active_terms, 1u);
  EXPECT_EQ(st->corrections, 1u);
  EXPECT_GT(st->at_ms, 0);
  EXPECT_EQ(segs[0].text, "Quennet");

  // A failed build still returns a status, with applied false and zero counts, so a failure can be
  // told apart from an empty dictionary.
  auto failed = finish_bias(Result<PromptBuild>(make_error("no such table")), segs);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->applied);
  EXPECT_EQ(failed->active_terms, 0u);
  EXPECT_EQ(failed->corrections, 0u);
  // Both outcomes must be found, so the failure entry is added after the earlier one and does not
  // replace it.
  const std::string j = activation();
  EXPECT_NE(j.find("outcome=ok"), std::string::npos);
  EXPECT_NE(j.find("outcome=failed"), std::string::npos);
  EXPECT_EQ(json::dump(BiasStatus{true, 3, 2, 77}.to_json()), R"({"applied":true,"activeTerms":3,"corrections":2,"atMs":77})");
}

}  // namespace
}  // namespace tq::dictionary
