/*
 * Drives llm::generate_via_sidecar against a child process whose behaviour is set through
 * environment variables: what it prints, how long it sleeps, how it ends. The fixture clears and
 * sets those variables before a call, and the child picks them up from the inherited environment.
 * Tests then check the request bytes, the answer or error chain, and that no child process or
 * metered pid is left behind.
 */
#include "notes/llm.hpp"

#include <gtest/gtest.h>
#include "support/temp_dir.hpp"
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/netmeter.hpp"
#include "platform/child.hpp"
#include "util/fs.hpp"

namespace tq {
namespace {

// scenario() clears just the names listed here, so a variable used in a test but absent from this
// list would leak into later tests.
const char* const kVars[] = {"ORVENDEL_STDERR_BYTES", "ORVENDEL_EARLY_EXIT", "ORVENDEL_LOG", "ORVENDEL_STDOUT",
                             "ORVENDEL_STDERR",       "ORVENDEL_SLEEP_MS",   "ORVENDEL_SIGNAL", "ORVENDEL_EXIT"};

class Llm : public ::testing::Test {
 protected:
  // With SIGPIPE at its default action, writing to a runner that has already exited would end the
  // test process instead of giving the "Broken pipe" error that a row below expects.
  void SetUp() override {
    platform::ignore_sigpipe();
    scenario({});
  }
  void scenario(const std::vector<std::pair<std::string, std::string>>& vars) {
    // Clearing first keeps one table row from inheriting the exit code or output of the row before
    // it.
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  static std::vector<int32_t> metered() {
    return netmeter::Meter::global().with_state([](netmeter::MeterState& s) { return s.child_pids; });
  }
  // No child of ours is left, running or as a zombie.
  static bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

  Result<std::string> generate(std::string_view user = "hello", std::optional<int64_t> timeout = std::nullopt) {
    return llm::generate_via_sidecar("/models/m.gguf", "ChatML", "", user, 32, 4096, timeout);
  }
};

TEST_F(Llm, RequestBytesAreCompactOrderedAndEscaped) {
  const auto log = std::filesystem::path(::testing::TempDir()) / "orvendel-request.json";
  scenario({{"ORVENDEL_LOG", log.string()}, {"ORVENDEL_STDOUT", "ok"}});
  auto r = llm::generate_via_sidecar("/models/caf\xc3\xa9\xff.gguf", "Llama3", "",
                                     "say \"hi\" \\ now\nZo\xc3\xab\t!", 1024, 8192);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(*r, "ok");
  // Keys come out in alphabetical order without spaces. The lone byte ff is not valid UTF-8 and
  // becomes ef bf bd (U+FFFD), while the valid two-byte letters pass through unescaped.
  EXPECT_EQ(fs::read_file(log).value(),
            "{\"max_ctx\":8192,\"max_tokens\":1024,\"model_path\":\"/models/caf\xc3\xa9\xef\xbf\xbd.gguf\","
            "\"system\":\"\",\"template\":\"Llama3\",\"user\":\"say \\\"hi\\\" \\\\ now\\nZo\xc3\xab\\t!\"}");
}

TEST_F(Llm, AnswersAndFailures) {
  // 81,920 bytes exceed the 64 KiB a Linux pipe holds by default, so the write cannot finish
  // unless the runner reads. That exposes a deadlock when stderr is full and a failed write when
  // the runner has gone.
  const std::string big_prompt(80 * 1024, 'p');
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    std::string user;
    std::optional<int64_t> timeout;
    std::string want;  // the answer, or the error chain after "!"
  };
  const Case cases[] = {
      {"trimmed answer", {{"ORVENDEL_STDOUT", "  A Title\n"}}, "hi", {}, "A Title"},
      {"empty answer is no error", {}, "hi", {}, ""},
      {"marker line beats the last line",
       {{"ORVENDEL_EXIT", "1"}, {"ORVENDEL_STDERR", "loading model\nerror: no such tensor\nbye\n"}}, "hi", {},
       "!orvendel failed (exit status: 1): error: no such tensor"},
      {"last non-blank line",
       {{"ORVENDEL_EXIT", "2"}, {"ORVENDEL_STDERR", "first\nsecond\n\n"}}, "hi", {},
       "!orvendel failed (exit status: 2): second"},
      {"empty stderr", {{"ORVENDEL_EXIT", "2"}}, "hi", {}, "!orvendel failed (exit status: 2): "},
      {"error in capitals", {{"ORVENDEL_EXIT", "1"}, {"ORVENDEL_STDERR", "FATAL ERROR here\nplain\n"}}, "hi", {},
       "!orvendel failed (exit status: 1): FATAL ERROR here"},
      {"the name marker is case-sensitive",
       {{"ORVENDEL_EXIT", "1"}, {"ORVENDEL_STDERR", "orvendel: real\nOrvendel: not a marker\n"}}, "hi", {},
       "!orvendel failed (exit status: 1): orvendel: real"},
      {"assertions and CRLF",
       {{"ORVENDEL_EXIT", "1"}, {"ORVENDEL_STDERR", " GGML_ASSERT(n > 0) failed \r\ntrailer\r\n"}}, "hi", {},
       "!orvendel failed (exit status: 1):  GGML_ASSERT(n > 0) failed "},
      {"a signal fails even with output", {{"ORVENDEL_STDOUT", "text"}, {"ORVENDEL_SIGNAL", "9"}}, "hi", {},
       "!orvendel failed (signal: 9 (SIGKILL)): "},
      {"1 MiB of stderr before the request is read",
       {{"ORVENDEL_STDERR_BYTES", std::to_string(1 << 20)}, {"ORVENDEL_STDOUT", "fine"}}, big_prompt, {}, "fine"},
      {"runner gone before reading", {{"ORVENDEL_EARLY_EXIT", "3"}}, big_prompt, {},
       "!write request to orvendel: write stdin: Broken pipe"},
      {"deadline", {{"ORVENDEL_SLEEP_MS", "30000"}}, "hi", 200, "!wait for orvendel: timed out after 200 ms"},
  };
  for (const auto& c : cases) {
    scenario(c.env);
    auto r = generate(c.user, c.timeout);
    // An empty want does not start with "!" and so takes the success branch. The ASSERT in each
    // branch guards the access to the error or the value that follows it.
    if (c.want.rfind('!', 0) == 0) {
      ASSERT_FALSE(r.ok()) << c.what << ": answered " << *r;
      EXPECT_EQ(r.error().chain(), c.want.substr(1)) << c.what;
    } else {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().chain();
      EXPECT_EQ(*r, c.want) << c.what;
    }
    // Both checks follow failures too: after the deadline row the runner, told to sleep 30 s, must
    // already be ended and reaped.
    EXPECT_TRUE(metered().empty()) << c.what;
    EXPECT_TRUE(no_children()) << c.what;
  }
}

TEST_F(Llm, TheRunnerIsMeteredWhileItRuns) {
  scenario({{"ORVENDEL_SLEEP_MS", "400"}, {"ORVENDEL_STDOUT", "done"}});
  Result<std::string> r = Error("not run");
  // The environment is set before this thread starts because setenv is not thread-safe against
  // readers. The result r is read only after join().
  std::thread t([&] { r = generate(); });
  std::vector<int32_t> during;
  // Polls at 5 ms steps, for about 1.5 s at most, and stops at the first non-empty sample. The
  // runner's 400 ms sleep leaves many chances to see its pid.
  for (int i = 0; i < 300 && during.empty(); ++i) {
    during = metered();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  t.join();
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_GT(during[0], 0);
  EXPECT_TRUE(metered().empty());
  EXPECT_TRUE(no_children());
}

}  // namespace
}  // namespace tq
