/*
 * Follows the naming of speakers from the transcript through a language model: building the
 * prompts, running the model, parsing its reply, choosing usable guesses and routing them.
 * infer_speaker_names covers the first part and returns raw guesses; route_guesses then either
 * relabels segments or returns hints, depending on its last argument. The pure steps are tested
 * with tables, while the runs use a scripted runner in place of a model. That runner shares its
 * state with the test through a mutex, because an abandoned run can outlast the call that started
 * it.
 */
#include "speakers/speaker_names_llm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <thread>

namespace tq::speaker_names_llm {
namespace {

using speaker_id::HintSource;
using speaker_id::NameHint;
using transcriber::Segment;

// Takes the label first, the reverse of Segment's own order, where the text comes before the
// label.
Segment seg(const char* label, const char* text) { return Segment{0, 0, text, label}; }

TEST(SpeakerNamesPrompt, SystemPromptBytes) {
  // Each array element is one line of the prompt; longer lines are joined from adjacent literals.
  // A comma dropped between two elements would merge them without a compile error and show up only
  // as a mismatch below.
  const char* lines[] = {
      "You identify the real names of speakers in a diarized meeting transcript.",
      "",
      "The transcript labels speakers as \"Speaker 1\", \"Speaker 2\", etc. Your job is to map a \"Speaker N\" "
      "label to a real person's name ONLY when the conversation gives explicit, unambiguous evidence of who "
      "that speaker is.",
      "",
      "Use these patterns, and be careful about DIRECTION (who the name refers to):",
      "- Roll call: a chair or clerk CALLS a name, and the NEXT, DIFFERENT speaker responds (\"present\" / "
      "\"here\" / \"yes\"). The name belongs to the RESPONDER (the next speaker), NOT to the caller.",
      "  Example: Speaker 1 says \"Maren Olbeck?\" and then Speaker 3 says \"Present.\" -> Speaker 3 is "
      "\"Maren Olbeck\".",
      "- Self-introduction: a speaker names themselves (\"This is Ilsabet.\", \"Ilsabet here.\", \"Hi, I'm "
      "Ilsabet.\"). The name belongs to THAT speaker.",
      "- Direct address: someone addresses a name and that named person then SPEAKS in response (\"Thank you, "
      "Ilsabet.\" / \"Ilsabet, go ahead.\" followed by Ilsabet speaking). The name belongs to the speaker who "
      "responds, NOT to the one who said the name.",
      "",
      "STRICT RULES:",
      "- Do NOT invent names. Only use names that actually appear in the transcript.",
      "- Do NOT guess from a name merely being mentioned in passing, referenced in the third person, or talked "
      "ABOUT without that person speaking.",
      "- If the evidence for a speaker is weak, ambiguous, or absent, LEAVE THAT SPEAKER OUT.",
      "- Map each real name to at most one speaker, and each speaker to at most one name.",
      "",
      "Respond with ONLY a JSON array, nothing else. Each element:",
      "{\"label\":\"Speaker 3\",\"name\":\"Maren Olbeck\",\"confidence\":0.0-1.0,\"evidence\":\"<short quote "
      "from the transcript>\"}",
      "The \"confidence\" is your certainty in [0,1]. The \"evidence\" is a short verbatim quote that justifies "
      "the mapping.",
      "If you are not confident about ANY speaker, return an empty array: []",
  };
  std::string expected;
  for (size_t i = 0; i < std::size(lines); ++i) {
    // The newline goes in front of each line but the first, so empty elements become blank lines
    // and the prompt ends without a newline.
    if (i) expected += '\n';
    expected += lines[i];
  }
  EXPECT_EQ(system_prompt(), expected);
}

TEST(SpeakerNamesPrompt, UserPromptBytes) {
  // The "You" line holds only spaces and must vanish from the prompt, while the other texts are
  // trimmed, including the newline after "Thanks all".
  std::vector<InputLine> lines = {
      {"Speaker 1", "  Maren Olbeck?  "}, {"You", "   "}, {"Speaker 3", "Present."}, {"Dana Roth", "Thanks all\n"}};
  // Newlines stand between transcript lines, not after the last one, so the closing tag follows
  // "Thanks all" directly. Named speakers such as Dana Roth stay in the transcript as context,
  // though only the labels passed in are asked for.
  EXPECT_EQ(build_user_prompt(lines, {"Speaker 1", "Speaker 3"}),
            "Diarized transcript:\n<transcript>\n"
            "Speaker 1: Maren Olbeck?\nSpeaker 3: Present.\nDana Roth: Thanks all</transcript>\n\n"
            "Map ONLY these still-unidentified labels where the evidence is explicit: Speaker 1, Speaker 3\n"
            "Return the JSON array now.");
  // With no input the frame is kept as it is: the transcript is a lone newline and the space after
  // the colon remains.
  EXPECT_EQ(build_user_prompt({}, {}),
            "Diarized transcript:\n<transcript>\n</transcript>\n\n"
            "Map ONLY these still-unidentified labels where the evidence is explicit: \nReturn the JSON array now.");
}

TEST(SpeakerNamesParse, RepliesToGuesses) {
  struct Case {
    const char* reply;
    std::vector<NameGuess> guesses;
  };
  // The parser takes the text from the first "[" to the bracket that closes it and reads that as
  // JSON. Brackets and escaped quotes inside strings do not count, so "[laughs] Maren here ]]"
  // survives whole. Label, name and evidence are trimmed. A confidence may be a number or a
  // numeric string such as " 0.85 "; "high", true or a missing value gives 0, and the guess itself
  // is kept.
  const std::vector<Case> cases = {
      {R"(Sure! [{"label":"Speaker 2","name":"Maren Olbeck","confidence":0.9,"evidence":"Maren here."}] Let me know.)",
       {{"Speaker 2", "Maren Olbeck", "Maren here.", 0.9f}}},
      // The first bracket opens something that is not JSON: nothing, though a valid array follows.
      {R"([Speaker 2] is Maren: [{"label":"Speaker 2","name":"Maren","confidence":0.9,"evidence":"x"}])", {}},
      {R"([{"label":"Speaker 2","name":"Maren","confidence":0.8,"evidence":"[laughs] Maren here ]]"}])",
       {{"Speaker 2", "Maren", "[laughs] Maren here ]]", 0.8f}}},
      {R"([{"label":"Speaker 2","name":"Ma\"ren]","confidence":0.8}])", {{"Speaker 2", "Ma\"ren]", "", 0.8f}}},
      {R"([{"label":" Speaker 2 ","name":" Maren ","confidence":" 0.85 ","evidence":"  hi  "}])",
       {{"Speaker 2", "Maren", "hi", 0.85f}}},
      {R"([{"label":"Speaker 2","name":"Maren","confidence":"high","evidence":"e"}])", {{"Speaker 2", "Maren", "e", 0.0f}}},
      {R"([{"label":"Speaker 2","name":"Maren","confidence":true}])", {{"Speaker 2", "Maren", "", 0.0f}}},
      {R"([{"label":"Speaker 2","name":"Maren","confidence":1}])", {{"Speaker 2", "Maren", "", 1.0f}}},
      {R"([{"label":"Speaker 2","name":"Maren","evidence":7}])", {{"Speaker 2", "Maren", "", 0.0f}}},
      // Elements that are not objects, or lack a label or a name, are skipped; duplicates stay.
      {R"([1, "x", null, {"label":"Speaker 2"}, {"label":"  ","name":"A"}, {"label":3,"name":"A"},
          {"label":"Speaker 4","name":"Ilsa","confidence":0.7}, {"label":"Speaker 4","name":"Ilsa","confidence":0.7}])",
       {{"Speaker 4", "Ilsa", "", 0.7f}, {"Speaker 4", "Ilsa", "", 0.7f}}},
      {"[]", {}},
      {"no array at all", {}},
      {R"([{"label":"Speaker 2","name":"Maren")", {}},  // never closed
      {R"({"label":"Speaker 2","name":"Maren"})", {}},  // no bracket
      {R"([{"label":"Speaker 2","name":"Maren",}])", {}},  // not valid JSON
      {R"(```json
[[{"label":"Speaker 2","name":"Maren"}]]
```)", {}},  // an array of arrays holds no objects
  };
  for (const auto& c : cases) EXPECT_EQ(parse_guesses(c.reply), c.guesses) << c.reply;
}

TEST(SpeakerNamesSelect, ConfidentEvidencedFirstComeFirstServed) {
  // Speaker 7 is missing here on purpose, so a guess for it must be dropped even at confidence
  // 0.9.
  const std::set<std::string> present = {"Speaker 2", "Speaker 3", "Speaker 4"};
  // Names in use are compared without regard to case, which is how "dana roth" is blocked.
  const std::vector<std::string> in_use = {"Dana Roth", "  "};
  struct Case {
    const char* what;
    std::vector<NameGuess> guesses;
    std::vector<ApplicableGuess> applicable;
  };
  // Guesses are taken in the order given, not by confidence: Maren at 0.75 beats Ilsa at 0.95 for
  // Speaker 2. A guess that is turned down reserves nothing. "MAREN" fails for Speaker 3 because
  // the name is taken, and Speaker 3 can still receive Ilsa from the next guess.
  const std::vector<Case> cases = {
      {"floor is inclusive", {{"Speaker 2", "Maren", "Maren here", 0.7f}}, {{"Speaker 2", "Maren"}}},
      {"below the floor", {{"Speaker 2", "Maren", "Maren here", 0.69f}}, {}},
      {"no evidence", {{"Speaker 2", "Maren", "   ", 0.99f}, {"Speaker 3", "Ilsa", "", 0.99f}}, {}},
      {"first guess for a label wins",
       {{"Speaker 2", "Maren", "e", 0.75f}, {"Speaker 2", "Ilsa", "e", 0.95f}},
       {{"Speaker 2", "Maren"}}},
      {"first guess for a name wins",
       {{"Speaker 2", "Maren", "e", 0.75f}, {"Speaker 3", "MAREN", "e", 0.95f}, {"Speaker 3", "Ilsa", "e", 0.8f}},
       {{"Speaker 2", "Maren"}, {"Speaker 3", "Ilsa"}}},
      {"a name already on a label", {{"Speaker 2", "dana roth", "e", 0.9f}}, {}},
      {"absent or odd labels",
       {{"Speaker 7", "Maren", "e", 0.9f}, {"Speaker 2a", "Maren", "e", 0.9f}, {"Dana Roth", "Maren", "e", 0.9f}},
       {}},
      {"case of the label counts", {{"speaker 2", "Maren", "e", 0.9f}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(select_applicable(c.guesses, present, in_use), c.applicable) << c.what;
}

TEST(SpeakerNamesSource, SelfIntroductionOrDirectAddress) {
  struct Case {
    const char* name;
    const char* evidence;
    HintSource source;
  };
  // Evidence and name are compared in lower case, looking for phrases such as "i'm", "this is" or
  // "my name is" before the name, or "here" after it. The first word of the name is enough, as
  // "Maren here" shows for Maren Olbeck. Direct address is the fallback. The last row needs a
  // check for blank names: an empty name joined to "i'm " would be found in "i'm  here" and look
  // like an introduction.
  const Case cases[] = {
      {"Maren Olbeck", "Maren here, sorry I'm late", HintSource::SelfIntroduction},
      {"Maren Olbeck", "Thanks, Maren", HintSource::DirectAddress},
      {"Maren", "I’m Maren", HintSource::DirectAddress},  // typographic apostrophe
      {"Maren", "Hi, I'm Maren.", HintSource::SelfIntroduction},
      {"Maren Olbeck", "THIS IS MAREN OLBECK speaking", HintSource::SelfIntroduction},
      {"Maren", "my name is maren", HintSource::SelfIntroduction},
      {"Maren", "I am Marenka", HintSource::SelfIntroduction},  // a substring is enough
      {"Maren", "", HintSource::DirectAddress},
      {"  ", "i'm  here", HintSource::DirectAddress},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_hint_source(c.name, c.evidence), c.source) << c.evidence;
}

TEST(SpeakerNamesRoute, FilteredNamesBecomeHintsAndLabelsStay) {
  // The list mixes numbered labels, a real name and a track label, because only numbered ones may
  // be named and the others must survive untouched.
  std::vector<Segment> segments = {seg("Speaker 1", "Maren Olbeck?"), seg("Speaker 3", "Present."),
                                   seg("Dana Roth", "Next."),        seg("Speaker 2", "Thanks all."),
                                   seg("Speaker 4", "Hi."),          seg("Others", "x"),
                                   seg("Speaker 5", "Yo.")};
  // A full copy lets the test compare every field of every segment, not only the labels.
  const auto before = segments;
  // Choosing comes before filtering. Speaker 2's first guess is chosen, reserves the label and
  // then fails the filter, so the later Ilsa for Speaker 2 is never considered. Filtering first
  // would give Ilsa to Speaker 2 and leave Speaker 5 without a hint.
  const std::vector<NameGuess> guesses = {
      {"Speaker 3", "Maren Olbeck (Guest)", "Maren Olbeck? Present.", 0.9f},
      {"Speaker 2", "Speaker 3", "e", 0.9f},     // fails the filter and still holds Speaker 2
      {"Speaker 2", "Ilsa", "This is Ilsa", 0.9f},
      {"Speaker 4", "Okay Tobin", "Okay Tobin", 0.9f},  // an interjection
      {"Speaker 1", "You", "e", 0.9f},           // a track label is no name in use, but no name either
      {"Speaker 5", "Ilsa", "e", 0.9f},          // Speaker 2's Ilsa was passed over, so the name is free
  };
  testing::internal::CaptureStderr();
  // With false nothing is relabelled; accepted names come back as hints and the log says that
  // binding is off.
  auto hints = route_guesses(segments, guesses, false);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(segments, before);
  // Hints follow the order of the guesses and carry the cleaned name, so "(Guest)" is gone. "Maren
  // Olbeck? Present." contains no introduction phrase, hence direct address.
  EXPECT_EQ(hints, (std::vector<NameHint>{{"Speaker 3", "Maren Olbeck", 1, HintSource::DirectAddress},
                                          {"Speaker 5", "Ilsa", 1, HintSource::DirectAddress}}));
  // The log quotes the rejected name as the model gave it. Searching for a substring allows other
  // lines around it.
  EXPECT_NE(log.find("[speaker-names] REJECTED implausible name \"Speaker 3\" for Speaker 2 (plausibility gate)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[speaker-names] REJECTED interjection-as-name \"Okay Tobin\" for Speaker 4 (stoplist)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[speaker-names] HINT Speaker 3 -> \"Maren Olbeck\" (direct-address; bind off \u2014 "
                     "transcript labels untouched)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("REJECTED implausible name \"You\" for Speaker 1"), std::string::npos) << log;
}

TEST(SpeakerNamesRoute, BindRelabelsWithoutHints) {
  std::vector<Segment> segments = {seg("Speaker 1", "Hi, I'm Ilsa."), seg("Speaker 2", "Hello."),
                                   seg("Speaker 1", "Let's start.")};
  testing::internal::CaptureStderr();
  // With true the name goes straight into the transcript. Each segment labelled Speaker 1 changes,
  // including the third, which holds no evidence itself, and no hint is returned for a name
  // already applied.
  auto hints = route_guesses(segments, {{"Speaker 1", "Ilsa", "I'm Ilsa", 0.9f}}, true);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(hints.empty());
  EXPECT_EQ(segments[0].label, "Ilsa");
  EXPECT_EQ(segments[1].label, "Speaker 2");
  EXPECT_EQ(segments[2].label, "Ilsa");
  EXPECT_NE(log.find("[speaker-names] bound Speaker 1 -> \"Ilsa\" (from spoken context)\n"), std::string::npos) << log;
}

// A runner whose reply the test scripts; records every request. With `hold`, it waits until
// released (never, unless the test lets it go), so the caller's bound is what ends the wait.
struct ScriptedRunner {
  // Everything in here is guarded by mu, since the runner may execute on another thread than the
  // test.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    // Set once the scripted waiting is over, also when the runner is about to throw.
    bool finished = false;
    int calls = 0;
    std::string model, tmpl, system, user;
    unsigned max_tokens = 0;
    uint32_t max_ctx = 0;
  };
  // Shared ownership keeps the state alive for a run that was given up on and is still waiting.
  std::shared_ptr<State> state = std::make_shared<State>();
  Result<std::string> reply = std::string("[]");
  int64_t delay_ms = 0;
  bool hold = false;
  bool throws = false;

  // Copies the settings at the time of the call, so reply, delay_ms, hold and throws must be set
  // before fn() is used. The lambda captures these copies and the state but not this, so it does
  // not depend on the ScriptedRunner object staying alive.
  GenerateFn fn() const {
    auto st = state;
    auto r = reply;
    auto delay = delay_ms;
    auto held = hold;
    auto throwing = throws;
    return [st, r, delay, held, throwing](const std::filesystem::path& model, const std::string& tmpl, const std::string& system,
                                const std::string& user, unsigned max_tokens, uint32_t max_ctx) -> Result<std::string> {
      // Held for the whole run except while waiting on cv, which lets go of the lock so that
      // release_and_wait can get in.
      std::unique_lock<std::mutex> lk(st->mu);
      ++st->calls;
      st->model = model.string();
      st->tmpl = tmpl;
      st->system = system;
      st->user = user;
      st->max_tokens = max_tokens;
      st->max_ctx = max_ctx;
      // The predicate guards against spurious wake-ups and against a release that came before the
      // wait began.
      if (held) st->cv.wait(lk, [&] { return st->released; });
      // A release also ends this wait early, so a run delayed by 2,000 ms need not be sat out in
      // full.
      if (delay > 0) st->cv.wait_for(lk, std::chrono::milliseconds(delay), [&] { return st->released; });
      // Must come before the throw below; otherwise release_and_wait would wait for ever on a run
      // that ended with an exception.
      st->finished = true;
      st->cv.notify_all();
      if (throwing) throw std::runtime_error("runner crashed");
      return r;
    };
  }
  // Lets a held runner go and waits until its thread is done with the state.
  void release_and_wait() {
    std::unique_lock<std::mutex> lk(state->mu);
    state->released = true;
    state->cv.notify_all();
    // The test for zero calls lets this return when the runner was never entered, since finished
    // would then stay false.
    state->cv.wait(lk, [&] { return state->finished || state->calls == 0; });
  }
};

// Speaker 1 appears twice and "You" is not a numbered label, so the labels to ask about must come
// out as Speaker 1, Speaker 3.
const std::vector<InputLine> kLines = {{"Speaker 1", "Maren Olbeck?"}, {"Speaker 3", "Present."},
                                       {"You", "Thanks."},           {"Speaker 1", "Next."}};

TEST(SpeakerNamesInfer, OneRunWithTheRequestAndTheParsedReply) {
  ScriptedRunner runner;
  runner.reply = std::string(
      R"(Here: [{"label":"Speaker 3","name":"Maren Olbeck","confidence":0.92,"evidence":"Maren Olbeck? Present."}])");
  // The limit of 5,000 ms is far more than the instant reply needs, so this test is about the
  // request and not the timing.
  auto guesses = infer_speaker_names(kLines, "/models/m.gguf", "ChatML", 8192, runner.fn(), 5'000);
  EXPECT_EQ(guesses, (std::vector<NameGuess>{{"Speaker 3", "Maren Olbeck", "Maren Olbeck? Present.", 0.92f}}));
  std::lock_guard<std::mutex> lk(runner.state->mu);
  EXPECT_EQ(runner.state->calls, 1);
  EXPECT_EQ(runner.state->model, "/models/m.gguf");
  EXPECT_EQ(runner.state->tmpl, "ChatML");
  EXPECT_EQ(runner.state->system, system_prompt());
  // Fixes the derived label list: each numbered label once, in order of first appearance, although
  // the caller never passes such a list.
  EXPECT_EQ(runner.state->user, build_user_prompt(kLines, {"Speaker 1", "Speaker 3"}));
  // The reply limit of 512 tokens is chosen inside infer_speaker_names, whereas the context size
  // of 8192 is passed through from the caller.
  EXPECT_EQ(runner.state->max_tokens, 512u);
  EXPECT_EQ(runner.state->max_ctx, 8192u);
}

TEST(SpeakerNamesInfer, NothingToNameRunsNothing) {
  ScriptedRunner runner;
  // None of these labels is numbered, and "Speaker 2a" fails because of its letter, so no model
  // run is started.
  EXPECT_TRUE(infer_speaker_names({{"You", "hi"}, {"Dana Roth", "hello"}, {"Speaker 2a", "x"}}, "/m", "Llama3", 4096,
                                  runner.fn(), 5'000)
                  .empty());
  EXPECT_EQ(runner.state->calls, 0);
  // Calling an empty std::function throws std::bad_function_call; here the missing runner has to
  // yield an empty list even though kLines has speakers to name.
  EXPECT_TRUE(infer_speaker_names(kLines, "/m", "Llama3", 4096, GenerateFn{}, 5'000).empty());
}

TEST(SpeakerNamesInfer, BadRunsYieldNoGuesses) {
  struct Case {
    const char* what;
    Result<std::string> reply;
    int64_t delay_ms;
    bool hold;
    // Null means that no log text is checked. The first two rows are runs that succeed but whose
    // reply holds no usable array.
    const char* logged;
    bool throws = false;
  };
  // The "late" reply is well formed and would give a guess if it were read, so an empty result
  // proves that answers after the limit are dropped. In the "failure" row the context "generate"
  // is printed in front of the error text.
  const std::vector<Case> cases = {
      {"garbage", std::string("I could not find any names, sorry."), 0, false, nullptr},
      {"half an array", std::string(R"([{"label":"Speaker 3","name":"Maren")"), 0, false, nullptr},
      {"failure", Result<std::string>(make_error("orvendel failed (1): error: out of memory").context("generate")), 0,
       false,
       "[speaker-names] llm inference failed (keeping labels): generate: orvendel failed (1): error: out of memory\n"},
      {"late", std::string(R"([{"label":"Speaker 3","name":"Maren","confidence":1,"evidence":"x"}])"), 2'000, false,
       "[speaker-names] llm inference failed (keeping labels): no answer within 100 ms; run abandoned\n"},
      {"never", std::string("[]"), 0, true,
       "[speaker-names] llm inference failed (keeping labels): no answer within 100 ms; run abandoned\n"},
      {"throws", std::string("[]"), 0, false,
       "[speaker-names] llm inference failed (keeping labels): runner threw: runner crashed\n", true},
  };
  for (const auto& c : cases) {
    // A new runner for each row is needed because released and finished stay true once set; a
    // reused one would no longer hold or delay.
    ScriptedRunner runner;
    runner.reply = c.reply;
    runner.delay_ms = c.delay_ms;
    runner.hold = c.hold;
    runner.throws = c.throws;
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    auto guesses = infer_speaker_names(kLines, "/m", "Llama3", 4096, runner.fn(), 100);
    const auto waited = std::chrono::steady_clock::now() - t0;
    // Taken before the checks and before the runner is let go, so it holds only what the call
    // itself logged.
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(guesses.empty()) << c.what;
    // 1,500 ms lies between the limit of 100 ms and the 2,000 ms delay of the "late" row. Waiting
    // for that runner would exceed it, while a slow machine still has room.
    EXPECT_LT(waited, std::chrono::milliseconds(1'500)) << c.what;  // the bound, not the runner, ended it
    if (c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << ": " << log;
    }
    // Ends runs that are still waiting before the next row starts; the "never" row would otherwise
    // leave its runner blocked for good.
    runner.release_and_wait();
  }
}

}  // namespace
}  // namespace tq::speaker_names_llm
