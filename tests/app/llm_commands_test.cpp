// The commands that ask the local language model, through the dispatcher, with the
// stand-in runner beside the test program answering, failing or sleeping as scripted.
#include <gtest/gtest.h>

#include <future>

#include "app/commands/notes.hpp"
#include "app_fixture.hpp"
#include "audio/catalog.hpp"
#include "audio/models.hpp"
#include "core/diagnostics.hpp"
#include "fakes/fake_secret.hpp"
#include "notes/followup.hpp"
#include "platform/paths.hpp"
#include "util/fs.hpp"

namespace tq::commands {
namespace {

namespace stdfs = std::filesystem;

struct LlmCommands : ::testing::Test {
  // Declared first because the paths below are built from its root, and because members are
  // destroyed in reverse order: the directory outlives the app whose database lies in it.
  test::TempHome home;
  std::unique_ptr<test::TestApp> t;
  stdfs::path request = home.root / "request.json";
  stdfs::path custom = home.root / "custom.gguf";

  void SetUp() override {
    // The runner is scripted through the process environment, so a value left over from the shell
    // or an earlier test would change its answers.
    for (const char* v : {"ORVENDEL_STDOUT", "ORVENDEL_SLEEP_MS", "ORVENDEL_EXIT", "ORVENDEL_STDERR"}) unsetenv(v);
    setenv("ORVENDEL_LOG", request.c_str(), 1);
    ASSERT_TRUE(fs::write_file_atomic(custom, "GGUF").ok());
    start();
  }
  void TearDown() override {
    t.reset();
    for (const char* v : {"ORVENDEL_LOG", "ORVENDEL_STDOUT", "ORVENDEL_SLEEP_MS", "ORVENDEL_EXIT"}) unsetenv(v);
  }
  void start(int64_t draft_timeout_ms = 60'000) {
    // A test that needs another deadline calls start again. The assignment destroys the earlier
    // app before the same database file is opened once more below.
    t = std::make_unique<test::TestApp>(build_registry(), false);
    app::Services s;
    s.secrets = std::make_shared<fakes::FakeSecretStore>();
    s.followup_draft_timeout_ms = draft_timeout_ms;
    ASSERT_TRUE(paths::ensure_dir(home.data()).ok());
    t->app->manage(app::AppState::build(db::Db::open((home.data() / "quennet.sqlite").string()).value(), s));
  }
  void answer(const std::string& out) { setenv("ORVENDEL_STDOUT", out.c_str(), 1); }
  // The runner's last request, and forget it.
  Json sent() {
    auto r = fs::read_file(request);
    std::error_code ec;
    // Removed so that a null from the next sent() means that no request was written in between;
    // tests use this to show that the model was not asked.
    stdfs::remove(request, ec);
    return r.ok() ? Json::parse(r.value()) : Json();
  }
  // ask_meetings is called without a customModelPath, so its model has to be found under the
  // catalogue's file name in the data directory. The file is 4096 filler bytes, which is enough
  // for the command to go on and start the runner.
  void cache_catalogue_model() {
    const auto p = models::cache_path(home.data(), catalog::llm_options().front().file);
    stdfs::create_directories(p.parent_path());
    ASSERT_TRUE(fs::write_file_atomic(p, std::string(4096, 'g')).ok());
  }
  Outcome call(const std::string& name, Json args = Json::object()) { return t->call(name, std::move(args)); }
  // Records a failure if the command rejects: a missing model and a failing runner must both still
  // resolve, with some text to show as the notes.
  Json enhance(const std::string& notes, Json attendees = Json::array(), bool model = true) {
    Json a = {{"systemPrompt", "Polish."}, {"notes", notes}, {"transcript", "Speaker 1: hi"}, {"attendees", attendees}};
    if (model) a["customModelPath"] = custom.string();
    Outcome o = call("enhance_notes", a);
    EXPECT_TRUE(o.ok) << o.value.dump();
    return o.value;
  }
  void save(db::Meeting m) {
    auto db = t->app->state()->db.lock();
    ASSERT_TRUE(db->upsert(m).ok());
  }
};

const std::string kNoModel = "_Notes polishing is unavailable — the local LLM model hasn't finished downloading yet._";

TEST_F(LlmCommands, PolishingFallsBackToTheUsersNotes) {
  struct Case {
    const char* what;
    std::string notes;
    bool model;
    std::optional<std::string> answer;  // none: the runner fails
    std::string want;
  };
  // A blank answer from the model hands back the user's notes as typed, so " n " keeps its spaces
  // and empty notes stay empty. A message appears only when there are no notes to fall back on. In
  // the last row the second "## A" goes together with its line y, and the trailing newline is
  // dropped.
  const Case cases[] = {
      {"no model, no notes", "", false, "", kNoModel},
      {"no model, blank notes", "   ", false, "", kNoModel},
      {"no model, notes kept with their spaces", "  my notes ", false, "", "  my notes "},
      {"whitespace answer keeps the notes", " n ", true, " \n\t", " n "},
      {"whitespace answer, no notes", "", true, "  \n", ""},
      {"runner fails, no notes", "", true, std::nullopt,
       "_Notes polishing is unavailable — the local model could not be loaded._"},
      {"runner fails, notes kept", "mine", true, std::nullopt, "mine"},
      {"answer de-duplicated", "", true, "## A\nx\n## A\ny\n", "## A\nx"},
  };
  for (const Case& c : cases) {
    if (c.answer) {
      answer(*c.answer);
      // A failing row leaves the exit status set, so a row that expects an answer has to clear it
      // first.
      unsetenv("ORVENDEL_EXIT");
    } else {
      setenv("ORVENDEL_EXIT", "3", 1);
    }
    EXPECT_EQ(enhance(c.notes, Json::array(), c.model), c.want) << c.what;
    // A request exists exactly when a model was given. The failing rows count as well: the runner
    // logs what it was asked before it exits with 3.
    EXPECT_EQ(sent().is_null(), !c.model) << c.what;
  }
}

TEST_F(LlmCommands, PolishingPromptsByteForByte) {
  answer("## Notes\nok");
  // The spaces around "rough" and before "Bo" must reach the prompt untouched, hence the double
  // space in "-  Bo" below.
  enhance(" rough ", Json::array({"Dana Lee", " Bo"}));
  Json r = sent();
  EXPECT_EQ(r["system"], "Polish.\n\nWrite your entire response in the SAME language as the transcript below. Do not translate.");
  EXPECT_EQ(r["user"],
            "Calendar attendees for this meeting (use these names when mapping speaker labels):\n- Dana Lee\n-  Bo\n"
            "\n\nUser's rough notes:\n<notes>\n rough \n</notes>\n\nFull transcript:\n<transcript>\nSpeaker 1: hi\n"
            "</transcript>");
  EXPECT_EQ(r["max_tokens"], 1024);
  EXPECT_EQ(r["max_ctx"], 8192);
  EXPECT_EQ(r["template"], "Llama3");
  // Without attendees a fixed sentence replaces the list. rfind with position 0 can match only at
  // the very start, so 0u means that the prompt begins with this text.
  enhance("");
  EXPECT_EQ(sent()["user"].get<std::string>().rfind("Attendee list is not available for this meeting.\n\nUser's", 0), 0u);
}

TEST_F(LlmCommands, TheTimingRecordIsUsedOnce) {
  answer("fine");
  // Fills the shared slot with a record stamped age_ms in the past, so that old records can be
  // tested without waiting.
  auto stage = [&](int64_t age_ms) {
    auto slot = t->app->state()->pipeline_timing.lock();
    *slot = app::PipelineTiming{"incremental", 2.0, 1.25, 9.0, 10.0, mono_ms() - age_ms};
  };
  auto logged = [&] {
    ::testing::internal::CaptureStderr();
    // The return value does not matter here; the call is made for what it writes to stderr and for
    // what it does to the slot.
    enhance("");
    return ::testing::internal::GetCapturedStderr();
  };
  auto has = [](const std::string& log) { return log.find("[pipeline] end-to-done: ") != std::string::npos; };
  stage(5'000);
  const std::string first = logged();
  EXPECT_TRUE(has(first)) << first;
  // 1.25 is exact in binary, so printing one decimal is a tie, and rounding ties to even gives 1.2
  // rather than 1.3. The notes figure varies from run to run and is left out of the match.
  EXPECT_NE(first.find("s (tail=1.2s cluster=2.0s notes="), std::string::npos) << first;
  EXPECT_NE(first.find("s) mode=incremental"), std::string::npos) << first;
  // The first call took the record, so the second has nothing to report.
  EXPECT_FALSE(has(logged()));
  // 1,801 seconds is one second more than half an hour. A record this old is not logged, yet it is
  // still taken out of the slot, as the check on the empty slot shows.
  stage(1'801'000);
  EXPECT_FALSE(has(logged()));
  EXPECT_FALSE(t->app->state()->pipeline_timing.lock()->has_value());
  // Without a model nothing is consumed.
  stage(0);
  enhance("", Json::array(), false);
  EXPECT_TRUE(t->app->state()->pipeline_timing.lock()->has_value());
}

TEST(SanitizeTitle, Table) {
  // Only the first line counts, and one "Title:" is removed, so a second one stays. Up to three
  // layers of paired quotes come off: the fourth row loses all three of its layers, while the
  // fifth has four and keeps the innermost. A lone quote has no partner and stays. The last row is
  // 200 characters long and is cut back to the 119 a's, with nothing left of the space or the
  // second word.
  const std::pair<std::string, std::string> cases[] = {
      {"Title: \"Budget review\".\nBecause the notes say so.", "Budget review"},
      {"\"\"", ""},
      {"\"", "\""},
      {"'\"`Q3 plan`\"'", "Q3 plan"},
      {"\"'`\"Q3\"`'\"", "\"Q3\""},
      {"title: lower form\r\nmore", "lower form"},
      {"Title: title: twice", "title: twice"},
      {"  Roadmap...  ", "Roadmap"},
      {"\"Sync.\".", "Sync"},
      {"", ""},
      {std::string(119, 'a') + " b" + std::string(79, 'c'), std::string(119, 'a')},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(sanitize_generated_title(raw), want) << raw;
}

TEST_F(LlmCommands, TitleErrorsAndItsInput) {
  auto title = [&](const std::string& notes, bool model = true) {
    Json a = {{"notes", notes}};
    if (model) a["customModelPath"] = custom.string();
    return call("generate_meeting_title", a);
  };
  // Both the notes and the model are missing here, and the message about the notes wins, so the
  // notes are checked first.
  EXPECT_EQ(title(" \n", false).value, "no notes to summarize yet");
  EXPECT_EQ(title("notes", false).value, "no local LLM installed");

  answer("Title: \"Plan\".");
  // The limit counts characters, not bytes: 4000 times "é" is 8000 bytes in UTF-8 and passes
  // whole, while the "ü" added as character 4001 is dropped without splitting the one before it.
  std::string four_k;
  for (int i = 0; i < 4000; ++i) four_k += "é";
  for (const auto& [notes, sent_notes] : {std::pair{four_k, four_k}, std::pair{four_k + "ü", four_k}}) {
    Outcome o = title(notes);
    EXPECT_EQ(o.value, "Plan");
    Json r = sent();
    EXPECT_EQ(r["user"], "Meeting notes:\n<notes>\n" + sent_notes + "\n</notes>");
    EXPECT_EQ(r["max_tokens"], 32);
    EXPECT_EQ(r["system"].get<std::string>().size(), 227u);
  }
  // Cleaning turns a bare pair of quotes into an empty string, which must come back as an error
  // and not as a blank title.
  answer("\"\"");
  EXPECT_EQ(title("notes").value, "model returned an empty/unusable title");
  setenv("ORVENDEL_EXIT", "2", 1);
  Outcome failed = title("notes");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value.get<std::string>().rfind("orvendel failed", 0), 0u) << failed.value.dump();
}

// The started value decides which meeting counts as the more recent one. Both kinds of notes
// default to empty, which leaves a meeting with its transcript alone.
db::Meeting meeting(std::string id, std::string title, int64_t started, std::string transcript,
                    std::string enhanced = "", std::string raw = "") {
  db::Meeting m;
  m.id = std::move(id);
  m.title = std::move(title);
  m.started_at = started;
  m.ended_at = started + 60;
  m.transcript = std::move(transcript);
  m.enhanced_notes = std::move(enhanced);
  m.raw_notes = std::move(raw);
  return m;
}

TEST_F(LlmCommands, AskAnswersFromTheMeetingsItFinds) {
  auto ask = [&](const std::string& q) {
    Outcome o = call("ask_meetings", {{"question", q}});
    EXPECT_TRUE(o.ok) << o.value.dump();
    return o.value;
  };
  // Nothing is saved yet, but the blank question gets its own answer, so it is checked before the
  // lack of meetings.
  EXPECT_EQ(ask("  ")["answer"], "Ask a question about your past meetings to get started.");
  EXPECT_EQ(ask("budget?")["answer"],
            "You don't have any recorded meetings yet. Record a meeting first, then ask me about it.");

  save(meeting("old", "Budget", 1000, "Speaker 1: the budget is tight", "", "raw budget notes"));
  save(meeting("new", "Hiring", 2000, "Speaker 1: we hire two people"));
  // No model: the meetings that would have been used are still cited.
  Json none = ask("what about the budget");
  EXPECT_EQ(none["answer"].get<std::string>().rfind("The local AI model hasn't finished downloading yet", 0), 0u);
  EXPECT_EQ(none["cited_meeting_ids"], Json::array({"old"}));
  EXPECT_TRUE(sent().is_null());

  cache_catalogue_model();
  answer("  It is tight.  ");
  // Only "old" mentions a budget, so "new" is not cited although it is more recent. The answer
  // comes back without its outer spaces.
  Json hit = ask("what about the budget");
  EXPECT_EQ(hit, Json({{"answer", "It is tight."}, {"cited_meeting_ids", Json::array({"old"})}}));
  Json r = sent();
  EXPECT_EQ(r["max_tokens"], 768);
  EXPECT_EQ(r["user"].get<std::string>().rfind("Here are excerpts from your most relevant meetings:", 0), 0u);
  // This meeting has no enhanced notes, so its raw notes must be in the excerpt.
  EXPECT_NE(r["user"].get<std::string>().find("raw budget notes"), std::string::npos);

  // Stop words only, then unmatched terms: the most recent meetings, with the fallback wording.
  for (const char* q : {"what is it", "zebras and giraffes"}) {
    Json fb = ask(q);
    // Newest first: "new" started at 2000 and "old" at 1000, the reverse of the order in which
    // they were saved.
    EXPECT_EQ(fb["cited_meeting_ids"], Json::array({"new", "old"})) << q;
    EXPECT_EQ(sent()["user"].get<std::string>().rfind("No meetings strongly matched", 0), 0u) << q;
  }

  answer(" \n ");
  EXPECT_EQ(ask("budget")["answer"], "I couldn't produce an answer from those meetings.");
  // A failing runner must not reject the command: ask() checks that it resolves, and the citation
  // is kept so that the user can still open the meeting.
  setenv("ORVENDEL_EXIT", "1", 1);
  Json failed = ask("budget");
  EXPECT_EQ(failed["answer"],
            "Something went wrong answering that question with the local model. The source meetings are linked below.");
  EXPECT_EQ(failed["cited_meeting_ids"], Json::array({"old"}));
  unsetenv("ORVENDEL_EXIT");

  // The database is free while the model thinks.
  setenv("ORVENDEL_SLEEP_MS", "1500", 1);
  auto slow = std::async(std::launch::async, [&] { return call("ask_meetings", {{"question", "budget"}}); });
  // The pause gives the slow call time to reach the sleeping runner. About 1200 of its 1500 ms
  // then remain, so a list_meetings that had to wait for it would exceed the 1000 ms allowed
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t before = mono_ms();
  Outcome list = call("list_meetings");
  EXPECT_TRUE(list.ok);
  EXPECT_LT(mono_ms() - before, 1000);
  // Shows that the two calls really overlapped; if the slow one had already finished, the quick
  // listing would prove nothing.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(slow.get().ok);
}

TEST_F(LlmCommands, FollowUpDraftUsesTheModelOrTheTemplate) {
  // The enhanced notes are a single space and count as blank, so the draft has to use the raw
  // notes. "talk" has only a transcript, which is enough, while the blank transcript of "empty" is
  // not.
  save(meeting("raw", "Sync", 1000, "", " ", "## Next steps\n- Dana: send deck"));
  save(meeting("talk", "", 1000, "Speaker 1: hello"));
  save(meeting("empty", "Void", 1000, " "));
  auto draft = [&](const std::string& id, bool model = false, Json recipients = Json::array()) {
    Json a = {{"meetingId", id}, {"recipients", recipients}};
    if (model) a["customModelPath"] = custom.string();
    return call("follow_up_draft", a);
  };
  EXPECT_EQ(draft("nope").value, "meeting not found");
  EXPECT_EQ(draft("empty").value, "This meeting has no notes to draft from yet.");

  Json dana = Json::array({{{"name", "Dana"}, {"email", "dana@x.com"}}});
  // The expected body comes from fallback_body itself, so this checks which notes and greeting are
  // passed in, not the template's wording. One named recipient is greeted by name; with none the
  // greeting is "Hi everyone,".
  EXPECT_EQ(draft("raw", false, dana).value,
            followup::FollowUpDraft({"Follow-up: Sync", followup::fallback_body("## Next steps\n- Dana: send deck", "Hi Dana,"),
                                     "fallback"})
                .to_json());
  EXPECT_EQ(draft("talk").value,
            followup::FollowUpDraft({"Follow-up: ", followup::fallback_body("", "Hi everyone,"), "fallback"}).to_json());

  answer("  Hi Dana,\n\nThanks for the conversation today.  ");
  Outcome good = draft("raw", true, dana);
  EXPECT_EQ(good.value["generator"], "llm");
  EXPECT_EQ(good.value["body"], "Hi Dana,\n\nThanks for the conversation today.");
  Json r = sent();
  EXPECT_EQ(r["max_tokens"], 700);
  EXPECT_EQ(r["user"], "Meeting title: Sync\n\nMeeting notes:\n<notes>\n## Next steps\n- Dana: send deck\n</notes>\n\n"
                       "Transcript (context only, may be truncated):\n<transcript>\n\n</transcript>");
  const std::string sys = r["system"];
  EXPECT_NE(sys.find("the greeting line \"Hi Dana,\" — then a blank line — then \"Thanks"), std::string::npos) << sys;

  // The runner succeeds, but its answer is only 17 bytes once trimmed and is turned down as too
  // short, so the template is used.
  answer("  nineteen bytes ok  ");
  EXPECT_EQ(draft("raw", true).value["generator"], "fallback");
}

TEST_F(LlmCommands, ASlowDraftIsCutOffAtTheDeadline) {
  start(1'000);
  // The logs directory is a process-wide setting. It points into this test's home so that the
  // journal holds only the entry made here, and the last line of the test clears it again.
  diagnostics::reset_logs_dir_for_testing(home.logs());
  stdfs::create_directories(home.logs());
  save(meeting("m", "Sync", 1000, "Speaker 1: hello", "notes"));
  answer("a long enough answer from the model");
  // 61 seconds outlasts both the 1 second deadline set here and the fixture's default of 60, so
  // the call can return within the 10 seconds allowed below only if the short deadline is applied.
  setenv("ORVENDEL_SLEEP_MS", "61000", 1);
  ::testing::internal::CaptureStderr();
  const int64_t before = mono_ms();
  Outcome o = call("follow_up_draft", {{"meetingId", "m"}, {"recipients", Json::array()}, {"customModelPath", custom.string()}});
  const int64_t took = mono_ms() - before;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(o.value["generator"], "fallback");
  EXPECT_LT(took, 10'000);
  // With WNOHANG a result of 0 would mean a child still running, and a positive one a child that
  // had ended but was not yet reaped. -1 means that this process has no children left.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // the runner was killed and reaped, not left running
  EXPECT_NE(log.find("[followup] llm draft timed out after 1s, using template"), std::string::npos) << log;
  auto journal = diagnostics::recent_errors();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].source, "followup-llm");
  EXPECT_EQ(journal[0].message, "draft generation timed out after 1s");
  diagnostics::reset_logs_dir_for_testing(std::nullopt);
}

}  // namespace
}  // namespace tq::commands
