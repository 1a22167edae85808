// The to-do, search, receipt and follow-up commands through the real registry and
// dispatcher, over a real database file.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app_fixture.hpp"
#include "fakes/fake_secret.hpp"
#include "fakes/fake_shell_ports.hpp"
#include "platform/paths.hpp"
#include "support/fake_google.hpp"
#include "support/wav_bytes.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"

namespace tq::commands {
namespace {

namespace stdfs = std::filesystem;
using app::AppState;
using app::Services;

// Each test sends a named command with JSON arguments and compares the JSON or error text that
// comes back, then looks at the database rows, files or dialog requests left behind. The base
// fixture builds an app over a new database in a temporary home before each test; one derived
// fixture adds audio tracks, another swaps in its own services and a calendar server. Rows are
// seeded straight through the locked database handle, which is held in a short scope so that it is
// released before the next command runs. Results travel as an Outcome, whose value holds either
// the answer or the error text.
struct MeetingCommands : ::testing::Test {
  test::TempHome home;
  std::shared_ptr<fakes::FakeSaveDialog> dialog = std::make_shared<fakes::FakeSaveDialog>();
  std::unique_ptr<test::TestApp> t;

  // The directory has to exist before the database file is opened in it. A caller may pass its own
  // secret store, and a fake one fills the gap if it is null; the save dialog is always replaced
  // with the fixture's, so tests can script it and inspect what it was asked.
  void start(Services s = {}) {
    t = std::make_unique<test::TestApp>(build_registry(), false);
    if (!s.secrets) s.secrets = std::make_shared<fakes::FakeSecretStore>();
    s.save_dialog = dialog;
    ASSERT_TRUE(paths::ensure_dir(home.data()).ok());
    t->app->manage(AppState::build(db::Db::open((home.data() / "quennet.sqlite").string()).value(), s));
  }
  void SetUp() override { start(); }

  Outcome call(const std::string& name, Json args = Json::object()) { return t->call(name, std::move(args)); }
  // The check is an EXPECT, so a failed command is reported with its name and error text, and the
  // test carries on with that error as the returned value.
  Json ok_call(const std::string& name, Json args = Json::object()) {
    Outcome o = call(name, std::move(args));
    EXPECT_TRUE(o.ok) << name << ": " << o.value.dump();
    return o.value;
  }
  void save(const db::Meeting& m) {
    auto db = t->app->state()->db.lock();
    ASSERT_TRUE(db->upsert(m).ok());
  }
  // Counts by scanning the to-dos of every meeting and adding one for each match, so the figure
  // comes from the table itself and not from what a command reported.
  int64_t todo_rows(const std::string& id) {
    auto db = t->app->state()->db.lock();
    int64_t n = 0;
    for (const auto& r : db->all_todos_with_meeting().value()) n += r.meeting_id == id;
    return n;
  }
};

// The defaults leave the meeting without a linked calendar event and with a transcript that is not
// blank. Notes come in two kinds, polished then raw, and the order of those two arguments matters
// to the to-do tests.
db::Meeting meeting(std::string id, std::string enhanced, std::string raw = "", int64_t started = 1000) {
  db::Meeting m;
  m.id = std::move(id);
  m.title = "Meeting " + m.id;
  m.started_at = started;
  m.ended_at = started + 60;
  m.enhanced_notes = std::move(enhanced);
  m.raw_notes = std::move(raw);
  m.transcript = "Speaker 1: hello";
  return m;
}

// Two items with different assignee styles, one bold and one plain, so a sync that understands
// both inserts exactly 2 rows.
const std::string kItems = "## Action Items\n- **You**: send the deck\n- Lee: book the room\n";

TEST_F(MeetingCommands, SyncInsertsOnceFromThePolishedNotesOnly) {
  save(meeting("a", kItems));
  // The items sit only in the raw notes here, so a sync that fell back to them would return 2
  // where 0 is expected.
  save(meeting("b", "## Summary\nnothing to do\n", kItems));
  EXPECT_EQ(ok_call("sync_todos_for_meeting", {{"meetingId", "a"}}), 2);
  // The command returns the number of rows it inserted, so a repeat gives 0 while the table still
  // holds 2.
  EXPECT_EQ(ok_call("sync_todos_for_meeting", {{"meetingId", "a"}}), 0);
  EXPECT_EQ(todo_rows("a"), 2);
  EXPECT_EQ(ok_call("sync_todos_for_meeting", {{"meetingId", "b"}}), 0);
  // An unknown meeting id counts as nothing to do, not as an error.
  EXPECT_EQ(ok_call("sync_todos_for_meeting", {{"meetingId", "missing"}}), 0);

  // Concurrent syncs of one meeting: the check and the insert share one hold.
  save(meeting("c", kItems));
  std::vector<std::future<Outcome>> runs;
  // Six threads race on the same empty meeting. If checking for existing rows and inserting were
  // separate steps, two threads could both see none, and the sum would reach 4 or more.
  for (int i = 0; i < 6; ++i)
    runs.push_back(std::async(std::launch::async, [this] { return call("sync_todos_for_meeting", {{"meetingId", "c"}}); }));
  int64_t total = 0;
  // Calling get waits for each run, so the row count below is taken after all six have finished.
  for (auto& r : runs) total += r.get().value.get<int64_t>();
  EXPECT_EQ(total, 2);
  EXPECT_EQ(todo_rows("c"), 2);
}

TEST_F(MeetingCommands, BackfillSkipsBlankNotesAndMeetingsWithTodos) {
  save(meeting("a", kItems, "", 3000));
  // The polished notes are only whitespace, which counts as blank even though the raw notes
  // contain items.
  save(meeting("b", "  \n", kItems, 2000));
  // The heading is spelled with a small "items" here and a capital one in kItems; both have to be
  // recognised.
  save(meeting("c", "## Action items\n- Me: call Ana\n", "", 1000));
  EXPECT_EQ(ok_call("sync_todos_for_meeting", {{"meetingId", "a"}}), 2);
  // Only "c" contributes: "a" already has its rows from the sync above, and "b" has nothing to
  // read.
  EXPECT_EQ(ok_call("backfill_todos"), 1);
  EXPECT_EQ(todo_rows("b"), 0);
  EXPECT_EQ(ok_call("backfill_todos"), 0);
}

TEST_F(MeetingCommands, ListTodosKeepsTheOwnersOnes) {
  save(meeting("a", "", "", 2000));
  {
    auto db = t->app->state()->db.lock();
    // The text of each row names the assignee form under test, so the expected lists below read as
    // a list of the forms that match. The notes are empty, so these are the meeting's only to-dos.
    ASSERT_TRUE(db->insert_todos("a",
                                 {{"case", "dana"},
                                  {"asterisks and comma", "**Dana**, Lee"},
                                  {"surname", "Dana Smith"},
                                  {"joined owner word", "Lee & you"},
                                  {"someone else", "Lee"},
                                  {"no assignee", ""}},
                                 5)
                    .ok());
  }
  // Keeps the order in which the command returned the rows, so the comparisons check order as well
  // as membership.
  auto texts = [&](Json aliases) {
    std::vector<std::string> out;
    for (const auto& r : ok_call("list_todos", {{"ownerAliases", aliases}})) out.push_back(r["text"]);
    return out;
  };
  // Aliases are trimmed and compared without regard to case. A name has to match as a whole:
  // "**Dana**, Lee" splits into names and matches, while "Dana Smith" does not.
  EXPECT_EQ(texts(Json::array({"  dANA "})),
            (std::vector<std::string>{"case", "asterisks and comma", "joined owner word"}));
  // With no aliases, "you" still stands for the owner, so "Lee & you" remains.
  EXPECT_EQ(texts(Json::array()), (std::vector<std::string>{"joined owner word"}));

  Json first = ok_call("list_todos", {{"ownerAliases", Json::array()}})[0];
  EXPECT_EQ(first["done"], false);
  EXPECT_EQ(first["meeting_started_at"], 2000);
  EXPECT_EQ(ok_call("set_todo_done", {{"id", first["id"]}, {"done", true}}), nullptr);
  // A finished to-do stays in the list with its flag changed; it is not filtered out.
  EXPECT_EQ(ok_call("list_todos", {{"ownerAliases", Json::array()}})[0]["done"], true);
  // Setting an id that does not exist succeeds quietly with null.
  EXPECT_EQ(ok_call("set_todo_done", {{"id", "no-such"}, {"done", true}}), nullptr);
}

TEST_F(MeetingCommands, SearchNeverLetsQuerySyntaxThrough) {
  db::Meeting m = meeting("a", "Budget review with Dana");
  m.title = "Budget";
  save(m);
  // Unbalanced quotes, dangling operators, prefixes and column filters would be errors or special
  // requests if they reached the search engine as typed. Each has to come back as a successful
  // array, though the number of hits is not checked here.
  for (const char* q : {"budget", "\"budget", "budget OR", "NEAR(budget", "budget*", "dana AND -x", "title:budget",
                        "\"\"", "(", "^budget"}) {
    Outcome o = call("search_meetings", {{"query", q}});
    ASSERT_TRUE(o.ok) << q << ": " << o.value.dump();
    ASSERT_TRUE(o.value.is_array()) << q;
  }
  // The word is in both the title and the notes, yet the meeting is listed once.
  Json hits = ok_call("search_meetings", {{"query", "budget"}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["meeting_id"], "a");
  EXPECT_TRUE(ok_call("search_meetings", {{"query", "zebra"}}).empty());
}

// Receipts over generated tracks.
struct Receipts : MeetingCommands {
  // The tracks differ in length and level so results can be told apart: at 16 samples per
  // millisecond the microphone lasts 90 s at level 4096, and the system track 120 s at level 8192.
  stdfs::path mic = home.root / "m-mic.wav", sys = home.root / "m-sys.wav";
  void SetUp() override {
    MeetingCommands::SetUp();
    save(meeting("m", ""));
    testing::write_bytes(mic, testing::canonical_wav(std::vector<int16_t>(16 * 90'000, 4096)));
    testing::write_bytes(sys, testing::canonical_wav(std::vector<int16_t>(16 * 120'000, 8192)));
    // Taken only after save has returned, because save locks the database itself.
    auto db = t->app->state()->db.lock();
    ASSERT_TRUE(db->set_meeting_audio({"m", mic.string(), sys.string(), 1}).ok());
    ASSERT_TRUE(db->set_meeting_segments("m", {{"m", 0, 0, 900, "Dana", "hi"}}).ok());
  }
  // Static, so a test without this fixture can send the same document.
  static Json doc() {
    return {{"meeting_title", "Standup"}, {"timestamp_line", "t"}, {"speaker", "Dana"}, {"quote", "Ship it"},
            {"context_label", "Around"},  {"context_before", ""},  {"context_after", ""}};
  }
  // Starts from a complete request without audio and overwrites it key by key, so a test states
  // only what differs. A null in extra replaces the default too, which is how null bounds are
  // sent.
  Outcome exp(Json extra) {
    Json a = {{"meetingId", "m"}, {"doc", doc()}, {"includeAudio", false}, {"suggestedFilename", "Standup"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return call("export_receipt", a);
  }
};

// Skips the 44-byte header of a canonical WAV and joins each pair of bytes, low byte first: 0x00
// then 0x20 gives 8192. An odd byte at the end is ignored.
std::vector<int16_t> pcm(const std::string& b64) {
  auto bytes = base64::decode(b64).value();
  std::vector<int16_t> out;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) out.push_back(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return out;
}

TEST_F(Receipts, ContextAndClipFollowTheFilesOnDisk) {
  Json ctx = ok_call("get_receipt_context", {{"meetingId", "m"}});
  EXPECT_EQ(ctx["segments"].size(), 1u);
  EXPECT_EQ(ctx["audio_available"], true);
  // The duration is that of the longer track, 120 s, not the microphone's 90 s.
  EXPECT_EQ(ctx["audio_duration_ms"], 120'000);
  // An unknown meeting gets an empty context with a null duration instead of an error.
  Json none = ok_call("get_receipt_context", {{"meetingId", "other"}});
  EXPECT_EQ(none, Json({{"segments", Json::array()}, {"audio_available", false}, {"audio_duration_ms", nullptr}}));

  struct Case {
    const char* what;
    int64_t start, end, want_start, want_end;
  };
  // Bounds are put in order, limited to 60 s and cut at the end of the audio. For example 110,000
  // to 200,000 becomes 110,000 to 120,000, which is 10 s or 160,000 samples. That range lies
  // wholly past the end of the microphone track, so a clip may run beyond the shorter file.
  for (const Case& c : {Case{"swapped", 2000, 1000, 1000, 2000}, Case{"over a minute", 0, 100'000, 0, 60'000},
                        Case{"past the end", 110'000, 200'000, 110'000, 120'000}}) {
    Json clip = ok_call("render_receipt_clip", {{"meetingId", "m"}, {"startMs", c.start}, {"endMs", c.end}});
    EXPECT_EQ(clip["start_ms"], c.want_start) << c.what;
    EXPECT_EQ(clip["end_ms"], c.want_end) << c.what;
    EXPECT_EQ(pcm(clip["wav_base64"]).size(), static_cast<size_t>(16 * (c.want_end - c.want_start))) << c.what;
  }

  stdfs::remove(mic);  // only the system track left: the clip is that track alone
  Json alone = ok_call("render_receipt_clip", {{"meetingId", "m"}, {"startMs", 0}, {"endMs", 10}});
  // The remaining track keeps its own level, with a difference of 1 allowed for rounding; it is
  // not scaled down for the absent one.
  EXPECT_NEAR(pcm(alone["wav_base64"]).front(), 8192, 1);
  stdfs::remove(sys);
  EXPECT_EQ(ok_call("get_receipt_context", {{"meetingId", "m"}})["audio_available"], false);
  // Errors of the receipt commands have the form code, bar, message. Here both files are gone,
  // while the meeting's row still names them.
  Outcome gone = call("render_receipt_clip", {{"meetingId", "m"}, {"startMs", 0}, {"endMs", 10}});
  EXPECT_EQ(gone.value, "no-audio|the recorded audio files are no longer on disk");
}

TEST_F(Receipts, ExportAsksWritesAndRenames) {
  // Null bounds with audio: an empty range, answered before any dialog.
  Outcome empty = exp({{"includeAudio", true}, {"clipStartMs", nullptr}});
  EXPECT_EQ(empty.value, "no-audio|the selected moment has no recorded audio");
  EXPECT_TRUE(dialog->asked().empty());

  struct Name {
    const char* suggested;
    const char* offered;
  };
  // A blank suggestion falls back to a default name, an existing extension is recognised in either
  // case and not doubled, and characters unfit for a file name become dashes: "a/b: c" turns into
  // "a-b- c.html".
  for (const Name& n : {Name{"   ", "Receipt.html"}, Name{"Notes.HTML", "Notes.HTML"}, Name{"a/b: c", "a-b- c.html"}}) {
    // Choosing nothing stands for the user cancelling, which is answered with a status and a null
    // path.
    dialog->choose(std::nullopt);
    EXPECT_EQ(exp({{"suggestedFilename", n.suggested}}).value, Json({{"status", "canceled"}, {"path", nullptr}}));
    EXPECT_EQ(dialog->asked().back().file_name, n.offered);
  }
  EXPECT_EQ(dialog->asked().back().filter_name, "Receipt");
  EXPECT_EQ(dialog->asked().back().extensions, std::vector<std::string>{"html"});

  const stdfs::path bare = home.root / "receipt";  // no extension: kept as chosen
  dialog->choose(bare);
  Outcome saved = exp({{"includeAudio", true}, {"clipStartMs", 1000}, {"clipEndMs", 2000}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value, Json({{"status", "saved"}, {"path", bare.string()}}));
  auto html = fs::read_file(bare);
  ASSERT_TRUE(html.ok());
  // The clip is embedded in the page as a data URI, so the saved receipt needs no audio file
  // beside it.
  EXPECT_NE(html->find("data:audio/wav;base64,"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(home.root / "receipt.html.tmp"));

  // A folder where the file should go: the write fails and nothing is left behind.
  const stdfs::path blocked = home.root / "taken.html";
  // The inner folder keeps the target from being empty, so it can be neither overwritten by a file
  // nor removed as an empty directory.
  stdfs::create_directories(blocked / "inside");
  dialog->choose(blocked);
  Outcome failed = exp({});
  EXPECT_FALSE(failed.ok);
  // Searching backwards from position 0 finds the prefix only at the very start, so the message
  // after the bar is free to vary.
  EXPECT_EQ(failed.value.get<std::string>().rfind("write-failed|", 0), 0u) << failed.value.dump();
  EXPECT_TRUE(stdfs::is_directory(blocked));
  EXPECT_FALSE(stdfs::exists(home.root / "taken.html.tmp"));

  dialog->vanish = true;
  // A dialog that goes away is reported as a failure, distinct from the canceled status; reading
  // the value as a string would throw if it were that status object.
  Outcome vanished = exp({});
  EXPECT_EQ(vanished.value.get<std::string>().rfind("write-failed|", 0), 0u) << vanished.value.dump();
}

TEST(ReceiptsServe, NoDisplayMeansNoDialog) {
  test::TempHome home;
  test::TestApp t{build_registry()};  // the loopback transport's setup: no dialog
  // A promise cannot be copied, so it is held by a shared pointer that both lambdas capture by
  // value.
  auto p = std::make_shared<std::promise<Outcome>>();
  auto f = p->get_future();
  Json a = {{"meetingId", "m"}, {"doc", Receipts::doc()}, {"includeAudio", false}, {"suggestedFilename", "x"}};
  // The dispatch is posted to the app's main queue while this thread blocks on the future, so the
  // command has to answer even without a display or the test would never end.
  t.main.post([&t, a, p] {
    dispatch_command(t.app->registry(), *t.app, "export_receipt", a, [p](Outcome o) { p->set_value(std::move(o)); });
  });
  Outcome o = f.get();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.value.get<std::string>().rfind("write-failed|", 0), 0u) << o.value.dump();
}

// Recipients against a loopback calendar.
struct Recipients : MeetingCommands {
  testing::FakeGoogle g;
  std::shared_ptr<fakes::FakeSecretStore> keys = std::make_shared<fakes::FakeSecretStore>();
  // Replaces the base setup entirely, so the app is built once, with the calendar endpoints
  // already pointing at the fake server.
  void SetUp() override {
    setenv("QUENNET_GOOGLE_CLIENT_ID", "cid.apps", 1);
    Services s;
    s.secrets = keys;
    s.google = g.endpoints();
    start(s);
  }
  // The variable belongs to the whole process and would otherwise reach later tests. Unsetting it
  // again after a test has done so does no harm.
  void TearDown() override { unsetenv("QUENNET_GOOGLE_CLIENT_ID"); }
  // Not part of the setup, so a test can first see the commands without an account. The address is
  // in mixed case on purpose, to be compared with the invite's spelling.
  void connect() {
    auto cal = t->app->state()->calendar.lock();
    ASSERT_TRUE(cal->add_account({"google", "Ada@Olvik.com", {{"primary", "Ada", true}}}, "at-1", "rt-1").ok());
  }
};

TEST_F(Recipients, FromTheLinkedInvite) {
  db::Meeting a = meeting("a", ""), b = meeting("b", "", "", 500), lone = meeting("lone", "");
  a.linked_event_id = b.linked_event_id = "ev1";
  save(a);
  save(b);
  save(lone);
  // Unlike the to-do sync, this command treats an unknown meeting as an error.
  EXPECT_EQ(call("follow_up_recipients", {{"meetingId", "nope"}}).value, "meeting not found");
  EXPECT_EQ(ok_call("follow_up_recipients", {{"meetingId", "lone"}}),
            Json({{"source", "none"}, {"recipients", Json::array()}, {"calendar_error", false}, {"siblings", Json::array()}}));

  // No account connected: the lookup finds nothing.
  Json unread = ok_call("follow_up_recipients", {{"meetingId", "a"}});
  // A failed calendar lookup is a flag in a successful answer, and the sibling meetings are still
  // found because they come from the shared event id in the database.
  EXPECT_EQ(unread["calendar_error"], true);
  ASSERT_EQ(unread["siblings"].size(), 1u);
  EXPECT_EQ(unread["siblings"][0]["id"], "b");
  EXPECT_EQ(ok_call("follow_up_recipients", {{"meetingId", "b"}})["siblings"][0]["id"], "a");

  connect();
  // Six attendees lead to two recipients. The connected account is dropped despite its different
  // case, as are the one marked self, the second spelling of Dana's address and the entry with
  // only a blank address. Lee has a name but no address and is kept with a null one.
  g.single["primary"] = {200, R"({"id":"ev1","summary":"Sync","start":{"dateTime":"2025-03-05T10:00:00Z"},
    "end":{"dateTime":"2025-03-05T11:00:00Z"},"attendees":[
      {"email":"ada@olvik.COM","displayName":"Ada"},{"email":"me@x.com","self":true},
      {"email":"dana@x.com","displayName":"Dana"},{"email":"DANA@x.com"},
      {"displayName":"Lee"},{"email":" "}]})"};
  Json got = ok_call("follow_up_recipients", {{"meetingId", "a"}});
  EXPECT_EQ(got["source"], "invite") << got.dump();
  EXPECT_EQ(got["calendar_error"], false);
  EXPECT_EQ(got["recipients"],
            Json::parse(R"([{"name":"Dana","email":"dana@x.com"},{"name":"Lee","email":null}])"));

  // The account is still connected, but without a client id the lookup fails again, so the
  // variable matters when the command runs and not just at startup.
  unsetenv("QUENNET_GOOGLE_CLIENT_ID");
  Json no_client = ok_call("follow_up_recipients", {{"meetingId", "a"}});
  EXPECT_EQ(no_client["calendar_error"], true);
  EXPECT_EQ(no_client["siblings"].size(), 1u);
}

TEST_F(MeetingCommands, OpenWritesTheDraftAndHandsItOn) {
  const stdfs::path bin = home.root / "bin";
  stdfs::create_directories(bin);
  const stdfs::path seen = home.root / "opened";
  ASSERT_TRUE(fs::write_file_atomic(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen.string() + "'\n").ok());
  stdfs::permissions(bin / "xdg-open", stdfs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  Outcome o = call("follow_up_open", {{"to", Json::array()}, {"subject", "Follow-up: "}, {"body", "Hi everyone,"}});
  // Restored before any assertion, so a failing one cannot leave the changed PATH to later tests.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(o.ok) << o.value.dump();
  const stdfs::path eml = home.data() / "followup" / "Follow-up email.eml";
  // Read as soon as the command has returned, so the opener must have finished by then.
  EXPECT_EQ(fs::read_file(seen).value(), eml.string());
  const std::string msg = fs::read_file(eml).value();
  // With an empty recipient list the header is left out altogether, not written with an empty
  // value.
  EXPECT_EQ(msg.find("\nTo:"), std::string::npos);
  EXPECT_NE(msg.find("Subject: Follow-up:"), std::string::npos);

  EXPECT_EQ(ok_call("follow_up_open_settings"), nullptr);
}

}  // namespace
}  // namespace tq::commands
