/*
 * Checks how answers from a vision helper process are parsed, filtered and turned into typed
 * records, and what the client does when that helper fails. The first tests call the parsing and
 * formatting functions directly. The rest use a fixture that writes a script file and lets the
 * client start a real child process, which replays the scripted answers and logs the commands it
 * gets. Both paths travel through the environment, so a test writes its script before its first
 * request starts the helper. Time comes from a counter the test sets, which makes recorded times
 * exact.
 */
#include "awareness/vision.hpp"

#include <gtest/gtest.h>
#include "support/temp_dir.hpp"
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <fstream>

#include "core/netmeter.hpp"
#include "platform/child.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"

namespace tq::vision {
namespace {

// ---- answers and names, without a helper ----

TEST(VisionParse, AnswerLines) {
  // Readable means that the line parses, not that the helper succeeded: an answer with ok false
  // and an error is readable.
  struct Case {
    const char* line;
    bool readable;
  };
  // The number cases sit on the edges of the types: display_index takes 4294967295, the largest
  // 32-bit unsigned value, and refuses one more; display_id takes the smallest signed 64-bit value
  // and refuses one past the largest. Unknown top-level keys and null optional fields pass, but
  // one bad known field makes the whole line unreadable.
  const Case cases[] = {
      {R"({"ok":true})", true},
      {R"({"ok":false,"error":"no window"})", true},
      {R"({"ok":true,"extra":[1,2],"names":null,"window":null})", true},
      {R"({"error":"x"})", false},                     // "ok" is required
      {R"({"ok":null})", false},
      {R"({"ok":true,"ok":true})", false},             // duplicate key
      {R"({"ok":true,"names":[{"text":"A","confidence":0.5,"bbox":[0,0,0.1,0.1]}]})", false},  // no highlighted
      {R"({"ok":true,"names":[{"text":"A","confidence":0.5,"bbox":[0,0,0.1],"highlighted":true}]})", false},
      {R"({"ok":true,"names":[{"text":"A","confidence":0.5,"bbox":[0,0,0.1,0.1],"highlighted":true,"source":"ai"}]})", false},
      {R"({"ok":true,"window":{"display_index":1.5}})", false},
      {R"({"ok":true,"window":{"display_index":4294967296}})", false},
      {R"({"ok":true,"window":{"display_index":-1}})", false},
      {R"({"ok":true,"window":{"display_id":9223372036854775808}})", false},
      {R"({"ok":true,"window":{"display_id":-9223372036854775808,"display_index":4294967295}})", true},
      {R"({"ok":true,"ring_rect":[0,0,1,"1"]})", false},
      {R"({"ok":true,"text":5})", false},
      {"[1,2]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_raw_result(c.line).ok(), c.readable) << c.line;

  std::string deep = R"({"ok":true,"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_FALSE(parse_raw_result(deep).ok());

  auto r = parse_raw_result(
      R"({"ok":true,"names":[{"text":"Ana","confidence":0.9,"bbox":[0.1,0.2,0.1,0.05],"highlighted":false}],)"
      R"("window":{"app":"Zoom","display_index":2}})");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_EQ(r->names->size(), 1u);
  const NameObservation& n = (*r->names)[0];
  EXPECT_EQ(n.tile, (Rect{0, 0, 0, 0}));
  EXPECT_EQ(n.highlight_score, 0.0f);
  EXPECT_EQ(n.source, "ocr");
  EXPECT_EQ(r->window->app, "Zoom");
  EXPECT_EQ(r->window->display_index, 2u);
  EXPECT_FALSE(r->window->title.has_value());
}

// A label is dropped for its text or for its place. Zeros in place of the letter o do not hide an
// app name, yet Meet Room 2, which merely contains one, is kept. Place counts when both
// coordinates are high: Ana goes at (0.8, 0.9) but stays at (0.8, 0.5) and (0.1, 0.95).
TEST(VisionParse, NameFilter) {
  struct Case {
    const char* text;
    Rect bbox;
    bool kept;
  };
  const Case cases[] = {
      {"Zoom", {0.1f, 0.1f, 0.1f, 0.05f}, false},
      {"Z00M", {0.1f, 0.1f, 0.1f, 0.05f}, false},
      {"G00gle Meet", {0.1f, 0.1f, 0.1f, 0.05f}, false},
      {"Team 5", {0.1f, 0.1f, 0.1f, 0.05f}, false},
      {"Microsoft Teams", {0.1f, 0.1f, 0.1f, 0.05f}, false},
      {"Meet Room 2", {0.1f, 0.1f, 0.1f, 0.05f}, true},
      {"Zoë", {0.1f, 0.1f, 0.1f, 0.05f}, true},
      {"42", {0.1f, 0.1f, 0.1f, 0.05f}, true},  // folds to nothing: no app name
      {"Ana", {0.8f, 0.9f, 0.1f, 0.05f}, false},
      {"Ana", {0.8f, 0.5f, 0.1f, 0.05f}, true},
      {"Ana", {0.1f, 0.95f, 0.1f, 0.05f}, true},
  };
  for (const auto& c : cases) {
    NameObservation n;
    n.text = c.text;
    n.bbox = c.bbox;
    EXPECT_EQ(keep_name(n), c.kept) << c.text << " at " << c.bbox[0] << "," << c.bbox[1];
  }
}

TEST(VisionParse, CommandLinesAndJsonForms) {
  EXPECT_EQ(command_line("CAPTURE", std::nullopt), "CAPTURE\n");
  EXPECT_EQ(command_line("CAPTURE_SLIDE", std::string()), "CAPTURE_SLIDE\n");
  // A command is one line, so the carriage return and the newline each become a space. Left in,
  // they would send a second command, and later answers would no longer line up with their
  // requests.
  EXPECT_EQ(command_line("CAPTURE_FRAME", std::string("who\r\nCAPTURE")), "CAPTURE_FRAME who  CAPTURE\n");

  // The initializer follows declaration order, not JSON order: 0.7 is highlight_score and 0.8 is
  // confidence. The floats must print in short form, as 0.7, and still read back equal below.
  NameObservation n{"Ana", true, 0.7f, "vlm", 0.8f, {0.1f, 0.2f, 0.3f, 0.4f}, {0, 0, 0.5f, 0.5f}};
  VisionObservation o{1200, {n}, "Zoom", std::nullopt};
  EXPECT_EQ(json::dump(to_json(o)),
            R"({"t_ms":1200,"window_app":"Zoom","window_title":null,"names":[{"text":"Ana","confidence":0.8,)"
            R"("bbox":[0.1,0.2,0.3,0.4],"tile":[0.0,0.0,0.5,0.5],"highlight_score":0.7,"highlighted":true,"source":"vlm"}]})");
  EXPECT_EQ(json::dump(to_json(SlideObservation{5, std::nullopt, "Deck", "Q3"})),
            R"({"t_ms":5,"window_app":null,"window_title":"Deck","text":"Q3"})");
  EXPECT_EQ(name_from_json(to_json(n)).value(), n);
}

// ---- the client against the stand-in helper ----

class QuorvaneTest : public ::testing::Test {
 protected:
  // Writing to a helper that has died raises SIGPIPE, which would end the test program; ignored,
  // it becomes a write error the client can report. The child inherits the environment as it is at
  // its start, so the variables are set first.
  void SetUp() override {
    platform::ignore_sigpipe();
    ::unsetenv("QUORVANE_STDERR");
    ::setenv("QUORVANE_LOG", log_path.c_str(), 1);
    ::setenv("QUORVANE_SCRIPT", script_path.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(log_path, ec);
    std::filesystem::remove(script_path, ec);
  }
  // Each line holds a command name, or * for any command, then a tab, then the answer or an @
  // directive such as @hang. The stream closes on return, so the script is complete before a
  // helper can open it.
  void script(const std::vector<std::string>& lines) {
    std::ofstream out(script_path, std::ios::trunc);
    for (const auto& l : lines) out << l << "\n";
  }
  std::string helper_log() { return fs::read_file(log_path).value_or(""); }
  // The clock lambda points at the fixture, so the client must not outlive the test. Changing now
  // moves the recorded times, while the answer timeout runs in real time and expires even if now
  // stands still.
  Quorvane client(int64_t timeout_ms = 10'000, size_t max_line = 64u << 20) {
    QuorvaneOptions o;
    o.mono_ms = [this] { return now.load(); };
    o.answer_timeout_ms = timeout_ms;
    o.max_line_bytes = max_line;
    return Quorvane(o);
  }
  // Signal 0 delivers nothing and just checks that the pid exists. A child that exited but was not
  // waited for still has its pid, so ESRCH shows that the client reaped it.
  static bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  const std::string program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quorvane").string();
  // Members initialize in declaration order, and both paths below are built from tag, so it must
  // stay above them.
  const std::string tag = random::uuid_v4();
  const std::filesystem::path log_path = std::filesystem::path(::testing::TempDir()) / ("quorvane-log-" + tag);
  const std::filesystem::path script_path = std::filesystem::path(::testing::TempDir()) / ("quorvane-script-" + tag);
  std::atomic<int64_t> now{1000};
};

TEST_F(QuorvaneTest, CaptureTurnsTheAnswerIntoTypedRecords) {
  const std::string png = "\x89PNG\r\n\x1a\nring";
  // White space around the object is tolerated. Of the three names, Zoom is dropped as an app name
  // and Bo for its place at (0.8, 0.9). The invalid full_frame does not spoil a plain capture.
  script({"CAPTURE\t  " + std::string(R"({"ok":true,"names":[)") +
              R"({"text":"Ana Lima","confidence":0.9,"bbox":[0.1,0.1,0.2,0.05],"tile":[0,0,0.5,0.5],"highlight_score":0.8,"highlighted":true},)"
              R"({"text":"Zoom","confidence":0.9,"bbox":[0.1,0.1,0.1,0.05],"highlighted":false},)"
              R"({"text":"Bo","confidence":0.5,"bbox":[0.8,0.9,0.1,0.05],"highlighted":false}],)"
              R"("window":{"app":"Zoom","title":"Standup","display_index":2,"display_count":2,"display_is_main":false,"window_score":0.5},)"
              R"("ring_crop":")" + base64::encode(png) + R"(","ring_rect":[0,0,0.5,0.5],"ring_score":0.75,"full_frame":"???"} )" + "\r",
          "CAPTURE\t{\"ok\":true}"});
  Quorvane q = client();
  // The client was made at 1000, but its times count from the helper's start: the first request
  // starts it at 5000 and gets 0, the second at 5600 gets 600.
  now = 5000;  // the helper starts now
  auto first = q.capture(std::string("who is on"), program);
  ASSERT_TRUE(first.ok()) << first.error().chain();
  now = 5600;
  auto second = q.capture(std::nullopt, program);
  ASSERT_TRUE(second.ok()) << second.error().chain();

  ASSERT_EQ(first->names.size(), 1u);
  EXPECT_EQ(first->names[0].text, "Ana Lima");
  EXPECT_EQ(first->names[0].tile, (Rect{0, 0, 0.5f, 0.5f}));
  EXPECT_EQ(first->window_app, "Zoom");
  EXPECT_EQ(first->window_title, "Standup");
  EXPECT_EQ(first->t_ms, 0);
  ASSERT_TRUE(first->ring_png.has_value());
  EXPECT_EQ(std::string(first->ring_png->begin(), first->ring_png->end()), png);
  EXPECT_EQ(first->ring_rect, (Rect{0, 0, 0.5f, 0.5f}));
  EXPECT_EQ(first->ring_score, 0.75f);
  ASSERT_TRUE(first->window.has_value());
  EXPECT_EQ(first->window->display_index, 2u);
  EXPECT_EQ(first->window->display_count, 2u);
  EXPECT_EQ(first->window->window_score, 0.5f);
  EXPECT_FALSE(first->window->window_locked);

  // Only "ok": nothing, but the look is still recorded.
  EXPECT_TRUE(second->names.empty());
  EXPECT_FALSE(second->window_app || second->ring_png || second->window);
  EXPECT_EQ(second->t_ms, 600);
  ASSERT_EQ(q.observations.size(), 2u);
  EXPECT_EQ(q.observations[0], (VisionObservation{0, first->names, "Zoom", "Standup"}));
  EXPECT_EQ(q.observations[1], (VisionObservation{600, {}, std::nullopt, std::nullopt}));
  EXPECT_EQ(helper_log(), "CAPTURE who is on\nCAPTURE\n");

  const int pid = q.pid();
  auto metered = netmeter::Meter::global().with_state([](netmeter::MeterState& s) { return s.child_pids; });
  EXPECT_NE(std::find(metered.begin(), metered.end(), pid), metered.end());
  q.stop();
  EXPECT_FALSE(q.running());
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(q.observations.size(), 2u) << "stop leaves the lists";
  q.clear();
  EXPECT_TRUE(q.observations.empty());
}

TEST_F(QuorvaneTest, FramesAndBadBase64) {
  // Three MiB encode to 3145728 / 3 * 4 = 4194304 characters. In the third line the hyphen is byte
  // 45 at offset 4, which standard base64 lacks; in the last, two characters are not a full group
  // of four. Both cost just the image, not the request.
  script({"CAPTURE_FRAME\t{\"ok\":true,\"full_frame\":\"" + base64::encode(std::string(3 << 20, 'f')) + "\"}",
          "CAPTURE_FRAME\t{\"ok\":true}",
          "CAPTURE_FRAME\t{\"ok\":true,\"full_frame\":\"Zm9v-_==\"}",
          "CAPTURE\t{\"ok\":true,\"ring_crop\":\"Zg\"}"});
  Quorvane q = client();
  auto big = q.capture_frame(std::nullopt, program);  // a 4 MiB line: the buffer grows
  ASSERT_TRUE(big.ok()) << big.error().chain();
  ASSERT_TRUE(big->has_value());
  EXPECT_EQ((*big)->size(), 3u << 20);
  EXPECT_FALSE(q.capture_frame(std::nullopt, program).value().has_value());
  ::testing::internal::CaptureStderr();
  auto url = q.capture_frame(std::nullopt, program);
  auto ring = q.capture(std::nullopt, program);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(url.ok() && ring.ok());
  EXPECT_FALSE(url->has_value());
  EXPECT_FALSE(ring->ring_png.has_value());
  EXPECT_NE(logged.find("[roster] full_frame base64 decode failed (ignored): invalid symbol 45 at offset 4\n"),
            std::string::npos) << logged;
  EXPECT_NE(logged.find("[vision] ring_crop base64 decode failed (ignored): invalid length 2\n"), std::string::npos)
      << logged;
  EXPECT_TRUE(q.observations.size() == 1) << "frames record nothing";
  q.stop();
}

// Text is trimmed and compared with the last slide kept, not with all earlier ones, so Q3 plan
// counts as new again after Budget. Blank or missing text gives an empty success, neither a slide
// nor an error.
TEST_F(QuorvaneTest, SlidesKeepOnlyNewText) {
  script({"CAPTURE_SLIDE\t{\"ok\":true,\"text\":\"  Q3 plan \",\"window\":{\"app\":\"Meet\"}}",
          "CAPTURE_SLIDE\t{\"ok\":true,\"text\":\"Q3 plan\"}",
          "CAPTURE_SLIDE\t{\"ok\":true,\"text\":\"Budget\"}",
          "CAPTURE_SLIDE\t{\"ok\":true,\"text\":\"Q3 plan\"}",
          "CAPTURE_SLIDE\t{\"ok\":true,\"text\":\" \\n \"}",
          "CAPTURE_SLIDE\t{\"ok\":true}"});
  Quorvane q = client();
  std::vector<std::optional<std::string>> got;
  for (int i = 0; i < 6; ++i) {
    auto s = q.capture_slide(std::nullopt, program);
    ASSERT_TRUE(s.ok()) << s.error().chain();
    got.push_back(*s ? std::optional<std::string>((*s)->text) : std::nullopt);
  }
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"Q3 plan", std::nullopt, "Budget", "Q3 plan",
                                                           std::nullopt, std::nullopt}));
  ASSERT_EQ(q.slides.size(), 3u);
  EXPECT_EQ(q.slides[0].window_app, "Meet");
  EXPECT_FALSE(q.slides[1].window_app.has_value());
  q.stop();
}

// A full line with an unusable answer fails its own request and no more: the stream already stands
// at the start of the next line, so the same process can go on. The pid is compared across the
// sixth, good request to prove it.
TEST_F(QuorvaneTest, FailedAnswersKeepTheHelper) {
  const std::string long_garbage(300, 'g');
  script({"*\t{\"ok\":false}", "*\t{\"ok\":false,\"error\":\"no meeting window\"}", "*\t{\"names\":[]}",
          "*\t" + long_garbage, "*\t{\"ok\":true,\"text\":\"\xff\"}", "*\t{\"ok\":true}"});
  Quorvane q = client();
  std::vector<std::string> errors;
  for (int i = 0; i < 5; ++i) {
    auto r = q.capture(std::nullopt, program);
    ASSERT_FALSE(r.ok());
    errors.push_back(r.error().chain());
  }
  const int pid = q.pid();
  EXPECT_EQ(errors[0], "vision capture failed");
  EXPECT_EQ(errors[1], "no meeting window");
  EXPECT_EQ(errors[2].rfind("parse vision result: {\"names\":[]}: ", 0), 0u) << errors[2];
  EXPECT_EQ(errors[3].rfind("parse vision result: " + std::string(200, 'g') + "\u2026: ", 0), 0u) << errors[3];
  EXPECT_EQ(errors[4], "read vision result: stream did not contain valid UTF-8");
  EXPECT_TRUE(q.capture(std::nullopt, program).ok());
  EXPECT_EQ(q.pid(), pid) << "none of these ends the helper";
  EXPECT_EQ(q.observations.size(), 1u);
  q.stop();
}

TEST_F(QuorvaneTest, AHelperThatDiesIsReplacedAndTimesRestart) {
  script({"*\t{\"ok\":true}", "*\t@partial {\"ok\":tr", "*\t{\"ok\":true}", "*\t@then-exit {\"ok\":true}",
          "*\t{\"ok\":true}"});
  Quorvane q = client();
  ASSERT_TRUE(q.capture(std::nullopt, program).ok());
  const int first = q.pid();
  // Dies in the middle of its answer: what came is unreadable; the next request finds it gone.
  auto cut = q.capture(std::nullopt, program);
  ASSERT_FALSE(cut.ok());
  // The cut line has no newline; the end of the stream closes it, and it is parsed like a full
  // one.
  EXPECT_EQ(cut.error().message(), "parse vision result: {\"ok\":tr");
  auto dead = q.capture(std::nullopt, program);
  ASSERT_FALSE(dead.ok());
  // Both outcomes are valid: the write fails if the pipe is already closed, otherwise the command
  // goes out and the read meets the end of the stream. Either way the child must be reaped.
  const std::string why = dead.error().message();
  EXPECT_TRUE(why == "write command" || why == "vision sidecar closed unexpectedly") << why;
  EXPECT_FALSE(q.running());
  EXPECT_TRUE(gone(first));

  // A fresh helper (reading its script from the top), its times from 0 again.
  now += 7000;
  auto fresh = q.capture(std::nullopt, program);
  ASSERT_TRUE(fresh.ok()) << fresh.error().chain();
  // Zero although the clock moved on by 7000 ms: each helper brings its own starting time, so t_ms
  // can go backwards across a restart.
  EXPECT_EQ(fresh->t_ms, 0);
  EXPECT_NE(q.pid(), first);

  // Dies between requests after a good answer.
  auto cut2 = q.capture(std::nullopt, program);  // script line 2 again: partial
  ASSERT_FALSE(cut2.ok());
  q.kill();
  EXPECT_FALSE(q.running());
}

TEST_F(QuorvaneTest, HelperExitingBetweenRequests) {
  script({"*\t@then-exit {\"ok\":true}"});
  Quorvane q = client();
  ASSERT_TRUE(q.capture(std::nullopt, program).ok());
  const int pid = q.pid();
  auto next = q.capture(std::nullopt, program);
  ASSERT_FALSE(next.ok());
  const std::string why = next.error().message();
  EXPECT_TRUE(why == "write command" || why == "vision sidecar closed unexpectedly") << why;
  EXPECT_FALSE(q.running());
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(q.capture(std::nullopt, program).ok()) << "the next request starts a new helper";
  q.stop();
}

// Three failures that end the helper: no answer within 300 ms, a line of 2097152 bytes against a
// limit of 1048576, and an exit without an answer. After the first two, the rest of the answer
// could still arrive and be taken for the reply to the next request, so that process cannot be
// kept.
TEST_F(QuorvaneTest, BoundsOnSilenceAndSize) {
  script({"CAPTURE\t@hang", "CAPTURE_FRAME\t@big 2097152", "CAPTURE_SLIDE\t@exit"});
  Quorvane q = client(300, 1u << 20);
  auto silent = q.capture(std::nullopt, program);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().chain(), "vision sidecar timed out");
  EXPECT_FALSE(q.running());

  auto huge = q.capture_frame(std::nullopt, program);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().chain(), "read vision result: answer longer than 1048576 bytes");
  EXPECT_FALSE(q.running());

  auto closed = q.capture_slide(std::nullopt, program);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().chain(), "vision sidecar closed unexpectedly");
  EXPECT_FALSE(q.running());
  // With pid -1, ECHILD says that this process has no child left, neither running nor waiting to
  // be reaped.
  EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD) << "every helper was reaped";
}

TEST_F(QuorvaneTest, SpawnFailureNamesThePath) {
  Quorvane q = client();
  auto r = q.capture(std::nullopt, "/nonexistent/quorvane");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "spawn vision sidecar \"/nonexistent/quorvane\": No such file or directory");
  EXPECT_FALSE(q.running());
}

}  // namespace
}  // namespace tq::vision
