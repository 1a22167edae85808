/*
 * Runs real /bin/sh children through the Child handle and the run helper, and checks pipes, exit
 * statuses, time limits, signals and reaping. The Child tests drive the steps by hand: spawn,
 * write, close stdin, read to the end, then wait. The run tests leave that sequence to one call,
 * which also feeds the input and gathers both outputs. The fixture sets the process's SIGPIPE
 * handling before a test body starts, and the tests that write to a closed pipe depend on it.
 */
#include "platform/child.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "util/clock.hpp"

using namespace tq;
using namespace tq::platform;

namespace {

class ChildTest : public ::testing::Test {
 protected:
  // By default SIGPIPE would end the whole test process on a write to a pipe without a reader.
  // Ignored, the same write returns an error the test can check.
  void SetUp() override { ignore_sigpipe(); }
};

const ChildOptions kPiped{Stdio::Pipe, Stdio::Pipe, Stdio::Pipe, {}};

// Blocks until the child closes the stream, which shows as an empty chunk. A read error also ends
// the loop and returns what came so far, so it appears as short text in the comparison.
std::string read_all(Child& c, Stream s) {
  std::string all;
  for (;;) {
    auto r = c.read(s);
    if (!r.ok() || r->empty()) return all;
    all += *r;
  }
}

// The shell itself is the child. Scripts that sleep for long use exec, so that the pid belongs to
// sleep and a kill reaches it rather than a shell waiting on it.
Child sh(const std::string& script, const ChildOptions& o = kPiped) {
  return Child::spawn({"/bin/sh", "-c", script}, o).value();
}

}  // namespace

TEST_F(ChildTest, PipesRoundTripAndExitStatus) {
  auto c = sh("cat; echo err >&2; exit 3");
  EXPECT_GT(c.pid(), 0);
  ASSERT_TRUE(c.write_stdin("hello\nworld").ok());
  // cat ends only at the end of its input, so without this the read below would wait forever.
  c.close_stdin();
  EXPECT_EQ(read_all(c, Stream::Stdout), "hello\nworld");
  EXPECT_EQ(read_all(c, Stream::Stderr), "err\n");
  auto st = c.wait_for(5000);
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->has_value());
  // The exit code comes first, then the signal, which is 0 for a normal exit.
  EXPECT_EQ(**st, (ExitStatus{3, 0}));
  // A reaped child is not signalled again.
  EXPECT_TRUE(c.kill().ok());
  // The status has already been collected and the kernel gives it out once, so this answer has to
  // come from what the handle remembers.
  EXPECT_EQ(c.wait().value(), (ExitStatus{3, 0}));
}

TEST_F(ChildTest, SpawnFailureNamesTheProgram) {
  // A program that can't be executed is an error of spawn itself, not a child that starts and then
  // exits with a failure code.
  auto r = Child::spawn({"/nonexistent/helper", "x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "spawn /nonexistent/helper: No such file or directory");
  EXPECT_FALSE(Child::spawn({}).ok());
}

TEST_F(ChildTest, BoundedWaitThenKill) {
  auto c = sh("exec sleep 30", {Stdio::Null, Stdio::Null, Stdio::Null, {}});
  int64_t t0 = mono_ms();
  auto st = c.wait_for(50);
  ASSERT_TRUE(st.ok());
  // Success without a value means the child is still running when the limit passes; it is not an
  // error.
  EXPECT_FALSE(st->has_value());
  EXPECT_LT(mono_ms() - t0, 2000);
  ASSERT_TRUE(c.kill().ok());
  auto done = c.wait_for(5000);
  ASSERT_TRUE(done.ok() && done->has_value());
  EXPECT_EQ((*done)->signal, SIGKILL);
  EXPECT_FALSE((*done)->success());
}

TEST_F(ChildTest, PipesAreNotInheritedByOtherChildren) {
  // If the second child inherited the first's stdin pipe, closing ours would not end
  // the first child's input and cat would hang.
  auto first = sh("cat >/dev/null; echo done");
  // Sleeps for 5 s, longer than the 3 s read limit below, so an inherited pipe end would show as a
  // timeout.
  auto second = sh("exec sleep 5", {Stdio::Null, Stdio::Null, Stdio::Null, {}});
  first.close_stdin();
  auto line = first.read_for(Stream::Stdout, 3000);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line->has_value());
  EXPECT_EQ(**line, "done\n");
  EXPECT_TRUE(second.kill().ok());
}

TEST_F(ChildTest, WriteToDeadChildFailsInsteadOfKillingUs) {
  auto c = sh("exit 0");
  // Waiting first makes sure the reading end is gone, so the write can't race the child's exit.
  ASSERT_TRUE(c.wait_for(5000).ok());
  auto w = c.write_stdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().chain(), "write stdin: Broken pipe");
}

// An ignored signal stays ignored across exec, and the fixture ignores SIGPIPE, so the child has
// the default only if spawning restores it.
TEST_F(ChildTest, ChildGetsDefaultSigpipeAndEnvOverrides) {
  ChildOptions o = kPiped;
  o.env = {{"TQ_CHILD_TEST", "v1"}, {"HOME", "/h"}};
  auto c = sh("echo \"$TQ_CHILD_TEST $HOME\"; grep SigIgn /proc/$$/status", o);
  c.close_stdin();
  std::string out = read_all(c, Stream::Stdout);
  ASSERT_TRUE(c.wait().ok());
  EXPECT_EQ(out.substr(0, out.find('\n')), "v1 /h");
  auto mask_at = out.find("SigIgn:");
  ASSERT_NE(mask_at, std::string::npos);
  // SigIgn is a hexadecimal mask in which signal n has bit n-1. SIGPIPE is 13 on Linux, so bit 12
  // (0x1000) must be clear. The 7 skips the length of "SigIgn:".
  unsigned long long mask = std::stoull(out.substr(mask_at + 7), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
}

TEST_F(ChildTest, ReadForTimesOut) {
  auto c = sh("exec sleep 5");
  auto r = c.read_for(Stream::Stdout, 30);
  ASSERT_TRUE(r.ok());
  // No value means the time ran out, unlike an empty chunk, which marks the end of the stream.
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(c.kill().ok());
}

TEST_F(ChildTest, DroppedChildIsReaped) {
  pid_t pid;
  {
    auto c = sh("sleep 0.1", {Stdio::Null, Stdio::Null, Stdio::Null, {}});
    pid = c.pid();
  }
  bool gone = false;
  // Allows about 3 s (300 tries, 10 ms apart) for a child that was still running when its handle
  // went away.
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;  // a zombie would still answer
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST_F(ChildTest, RunCollectsBothStreamsWithLargeInput) {
  // 1 MiB is more than a pipe holds by default. cat blocks once its output pipe is full, so run
  // has to read while it writes or both sides would wait for each other.
  std::string big(1 << 20, 'a');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  auto r = run({"/bin/sh", "-c", "cat; echo tail >&2"}, big, 10'000);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->out, big);
  EXPECT_EQ(r->err, "tail\n");
  EXPECT_TRUE(r->status.success());

  auto slow = run({"/bin/sh", "-c", "exec sleep 30"}, "", 100);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().chain(), "/bin/sh: timed out after 100 ms");
}

TEST_F(ChildTest, RunHandsOverThePidAndReportsAFailedInputWrite) {
  // The child closes its input at once and exits later: the write fails, output still comes.
  pid_t seen = -1;
  RunOptions o;
  o.on_spawn = [&](pid_t p) { seen = p; };
  // $$ is the shell's own pid, so the stderr text proves that on_spawn was given the right
  // process.
  auto r = run({"/bin/sh", "-c", "exec 0<&-; sleep 0.2; echo after; echo $$ >&2"}, std::string(1 << 20, 'x'), o);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_TRUE(r->input_error.has_value());
  EXPECT_EQ(r->input_error->chain(), "write stdin: Broken pipe");
  EXPECT_EQ(r->out, "after\n");
  EXPECT_EQ(r->err, std::to_string(seen) + "\n");
  EXPECT_TRUE(r->status.success());

  // Asked to, the failed write ends the child.
  o.kill_on_input_error = true;
  auto killed = run({"/bin/sh", "-c", "exec 0<&-; exec sleep 30"}, std::string(1 << 20, 'x'), o);
  // The call still succeeds when the child is killed for a failed write; the outcome is in
  // input_error and the status. No time limit is set here.
  ASSERT_TRUE(killed.ok()) << killed.error().chain();
  EXPECT_TRUE(killed->input_error.has_value());
  EXPECT_EQ(killed->status.signal, SIGKILL);
}

TEST_F(ChildTest, RunWithoutLimitWaitsAndATimeoutIsRecognisable) {
  RunOptions o;  // timeout 0: none
  auto r = run({"/bin/sh", "-c", "sleep 0.3; echo late"}, "", o);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->out, "late\n");
  EXPECT_FALSE(r->input_error.has_value());

  o.timeout_ms = 50;
  auto slow = run({"/bin/sh", "-c", "exec sleep 30"}, "", o);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(is_timeout(slow.error()));
  // A program that can't start is also an error, but must not be taken for a timeout.
  auto missing = run({"/nonexistent/helper"}, "", o);
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(is_timeout(missing.error()));
}

TEST_F(ChildTest, ExitStatusText) {
  // A child ended by a signal has the code -1, and the text then names the signal instead of the
  // code.
  const std::pair<ExitStatus, std::string> cases[] = {
      {{0, 0}, "exit status: 0"},
      {{1, 0}, "exit status: 1"},
      {{-1, SIGKILL}, "signal: 9 (SIGKILL)"},
      {{-1, SIGSEGV}, "signal: 11 (SIGSEGV)"},
      {{-1, SIGTERM}, "signal: 15 (SIGTERM)"},
  };
  for (const auto& [st, text] : cases) EXPECT_EQ(describe(st), text);
}
