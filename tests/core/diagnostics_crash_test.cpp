/*
 * Crashes forked copies of the test process on purpose and checks, from the surviving parent, the
 * report files they leave behind. The fixture points the process-wide logs folder at a temporary
 * one and creates the crash folders there; the child forked by EXPECT_EXIT inherits that setting,
 * installs the handler and dies by a signal, and the parent then reads the folder. The last tests
 * need no fork: they write report files by hand to check pruning, the summary and archiving. Age
 * is judged by sorted file name, so the timestamp in a report's name decides which one is oldest.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>
#include <thread>

#include "core/diagnostics.hpp"
#include "support/temp_dir.hpp"
#include "util/fs.hpp"
#include "util/thread.hpp"

using namespace tq;
using namespace tq::diagnostics;
using tq::testing::TempDir;
namespace sfs = std::filesystem;

namespace {

class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forked death tests: the child keeps this fixture's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Must come before create_crash_folders, which takes no path and so depends on the logs folder
    // already being set.
    reset_logs_dir_for_testing(dir.path());
    create_crash_folders();
  }
  // The setting outlives the fixture object, so without this the next test in the process would
  // start with this test's folder.
  void TearDown() override { reset_logs_dir_for_testing(std::nullopt); }
  sfs::path pending() const { return dir.path() / "crashes" / "pending"; }
  sfs::path archived() const { return dir.path() / "crashes" / "archived"; }
  std::vector<std::string> names(const sfs::path& p) const {
    std::vector<std::string> out;
    for (const auto& e : sfs::directory_iterator(p)) out.push_back(e.path().filename().string());
    // directory_iterator gives entries in no fixed order. Sorting is bytewise: digits, then
    // capitals, then small letters, and the index checks below rely on that.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string only_report() const {
    auto n = names(pending());
    // EXPECT, since ASSERT cannot be used in a function that returns a value. With no report the
    // result is an empty string, and the callers' size checks stop them before they index into it.
    EXPECT_EQ(n.size(), 1u);
    return n.empty() ? "" : fs::read_file(pending() / n[0]).value();
  }
  TempDir dir;
};

std::vector<std::string> lines_of(const std::string& t) {
  std::vector<std::string> out;
  // Builds owning strings, so the result stays valid when the argument was a temporary, as in
  // lines_of(only_report()).
  for (auto l : split_lines(t)) out.emplace_back(l);
  return out;
}

// Being volatile, it hides the null address from the compiler, which could otherwise drop the
// write or replace it with a trap that raises another signal.
volatile uintptr_t g_bad_address = 0;

// Recursion the optimiser cannot flatten: each frame keeps a live buffer.
int overflow_stack(int depth) {
  volatile char frame[512];
  // The remainder is taken as size_t, so even a depth of -1 gives index 511, inside the buffer.
  frame[depth % sizeof frame] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: the stack runs out first
  // Reading the frame after the call keeps this from being a tail call, which could become a loop
  // that uses no more stack.
  return overflow_stack(depth + 1) + frame[0];
}

}  // namespace

TEST_F(Crash, FaultWritesReportThenDiesByTheSignal) {
  sfs::remove_all(dir.path() / "crashes");  // the handler makes its folder itself
  EXPECT_EXIT(
      {
        set_thread_name("tarnquill-incremental");
        install_crash_handler("9.8.7");
        *reinterpret_cast<volatile int*>(g_bad_address) = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  std::string report = only_report();
  auto l = lines_of(report);
  // Guards the indexing below, which goes up to l[8], the first backtrace line.
  ASSERT_GE(l.size(), 9u) << report;
  EXPECT_EQ(l[0], "tarnquill crash report (local file; only sent if you choose to send it)");
  EXPECT_EQ(l[1], "app_version: 9.8.7");
#if defined(__x86_64__)
  EXPECT_EQ(l[2], "os: linux (x86_64)");
#endif
  ASSERT_EQ(l[3].rfind("ts_ms: ", 0), 0u);
  // The prefix "ts_ms: " is 7 characters long. The lower bound tells milliseconds from seconds: a
  // present-day time in seconds has only 10 digits.
  EXPECT_GT(std::stoll(l[3].substr(7)), 1'600'000'000'000);
  // The name has 21 characters, more than the 15 Linux keeps for a thread, so the full name cannot
  // have come from the kernel.
  EXPECT_EQ(l[4], "thread: tarnquill-incremental");
  EXPECT_EQ(l[5], "panic: fatal signal SIGSEGV at address 0x0");
  EXPECT_EQ(l[6], "location: <unknown>");
  EXPECT_EQ(l[7], "backtrace:");
  EXPECT_FALSE(l[8].empty());
  EXPECT_EQ(report.substr(report.size() - 2), "\n\n");
  auto n = names(pending());
  EXPECT_EQ(n[0].rfind("crash-", 0), 0u);
  EXPECT_EQ(n[0].substr(n[0].size() - 4), ".txt");
}

TEST_F(Crash, UncaughtExceptionsOnUnnamedThreads) {
  struct Case {
    std::function<void()> thrower;
    std::string panic;
  };
  // One case for each way the message is found: what() of a std::exception, a thrown string
  // itself, and a fixed text for other types.
  const Case cases[] = {
      {[] { throw std::runtime_error("boom: db open"); }, "panic: boom: db open"},
      {[] { throw std::string("plain text"); }, "panic: plain text"},
      {[] { throw 42; }, "panic: <non-string panic payload>"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          install_crash_handler("1.0.0");
          std::thread t(c.thrower);
          t.join();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    // One report: the abort that follows the terminate handler adds none.
    auto l = lines_of(only_report());
    ASSERT_GE(l.size(), 8u);
    EXPECT_EQ(l[4], "thread: <unnamed>");
    EXPECT_EQ(l[5], c.panic);
    // Empties the folder for the next case, because only_report expects exactly one file. names()
    // has finished listing before the first removal.
    for (const auto& n : names(pending())) sfs::remove(pending() / n);
  }
}

// A handler cannot run on an exhausted stack. It needs an alternate signal stack, which Linux
// keeps per thread, so the first case passes only if the worker has one.
TEST_F(Crash, FaultsOnEveryThreadLeaveOneReport) {
  struct Case {
    const char* what;
    std::function<void()> body;
    std::string thread;
  };
  const Case cases[] = {
      {"stack overflow on a named worker",
       [] { spawn_named("tarnquill-deep", [] { overflow_stack(0); }).join(); }, "thread: tarnquill-deep"},
      {"fault on an unnamed thread",
       [] { std::thread([] { *reinterpret_cast<volatile int*>(g_bad_address) = 1; }).join(); },
       "thread: <unnamed>"},
      {"fault on the main thread", [] { *reinterpret_cast<volatile int*>(g_bad_address) = 1; }, "thread: main"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          install_crash_handler("1.0.0");
          c.body();
        },
        ::testing::KilledBySignal(SIGSEGV), "")
        << c.what;
    auto l = lines_of(only_report());
    ASSERT_GE(l.size(), 6u) << c.what;
    EXPECT_EQ(l[4], c.thread) << c.what;
    // Compares the start only, since the faulting address of a stack overflow is not predictable.
    EXPECT_EQ(l[5].rfind("panic: fatal signal SIGSEGV", 0), 0u) << c.what;
    for (const auto& n : names(pending())) sfs::remove(pending() / n);
  }
}

// The last argument of EXPECT_EXIT is a pattern matched against the child's stderr, so this covers
// the log line as well as the report.
TEST_F(Crash, UncaughtExceptionOnANamedThreadIsLoggedAndReported) {
  EXPECT_EXIT(
      {
        install_crash_handler("1.0.0");
        spawn_named("tarnquill-naming", [] { throw std::runtime_error("runner gone"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "tarnquill-naming ended by an uncaught exception: runner gone");
  auto l = lines_of(only_report());
  ASSERT_GE(l.size(), 6u);
  EXPECT_EQ(l[4], "thread: tarnquill-naming");
  EXPECT_EQ(l[5], "panic: runner gone");
}

TEST_F(Crash, NoReportBeforeTheLogsFolderIsKnown) {
  // SetUp has already created the folders, so pending() can still be listed afterwards and must be
  // empty. The signal must end the child even when no report can be written.
  reset_logs_dir_for_testing(std::nullopt);
  EXPECT_EXIT(
      {
        install_crash_handler("1.0.0");
        ::raise(SIGBUS);
      },
      ::testing::KilledBySignal(SIGBUS), "");
  EXPECT_TRUE(names(pending()).empty());
}

TEST_F(Crash, NewReportPrunesPendingToTwenty) {
  // Starting at 10 keeps the suffix two digits wide, so name order equals time order:
  // 1700000000010 up to 1700000000029.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(fs::write_file_atomic(pending() / ("crash-17000000000" + std::to_string(10 + i) + ".txt"), "old").ok());
  // Sorts before "crash-", so it counts as the oldest file. With the new report there are 22
  // files, and two must go to leave 20.
  ASSERT_TRUE(fs::write_file_atomic(pending() / "a-note.txt", "x").ok());
  sfs::create_directory(pending() / "0-subfolder");
  EXPECT_EXIT(
      {
        install_crash_handler("1.0.0");
        ::raise(SIGFPE);
      },
      ::testing::KilledBySignal(SIGFPE), "");
  auto n = names(pending());
  ASSERT_EQ(n.size(), 21u);  // 20 reports and the untouched subfolder
  EXPECT_EQ(n[0], "0-subfolder");
  EXPECT_EQ(n[1], "crash-1700000000011.txt");  // the oldest and the note went first
  // The new report carries the current time, which is later than the made-up stamps, so it sorts
  // last.
  EXPECT_EQ(fs::read_file(pending() / n[20]).value().rfind("tarnquill crash report", 0), 0u);
}

TEST_F(Crash, PruneOldestKeepsLastNames) {
  auto d = dir.path() / "p";
  sfs::create_directory(d);
  // In byte order the files are A, b, crash-1, crash-2, crash-3, so keeping two leaves the last
  // two. The folder AAA is neither counted nor removed.
  for (std::string n : {"crash-3.txt", "crash-1.txt", "b", "crash-2.txt", "A"})
    ASSERT_TRUE(fs::write_file_atomic(d / n, "x").ok());
  sfs::create_directory(d / "AAA");
  prune_oldest(d, 2);
  EXPECT_EQ(names(d), (std::vector<std::string>{"AAA", "crash-2.txt", "crash-3.txt"}));
  prune_oldest(d, 5);
  EXPECT_EQ(names(d).size(), 3u);
  // A folder that does not exist must be accepted without an exception.
  prune_oldest(dir.path() / "missing", 0);
}

TEST_F(Crash, SummaryShowsOldestPendingReport) {
  ASSERT_TRUE(fs::write_file_atomic(pending() / "crash-1700000000002.txt", "newer").ok());
  // Written second but with the smaller stamp, so name order and not writing order makes it the
  // oldest. Its 20,000 bytes are cut to 16,384 in the summary.
  ASSERT_TRUE(fs::write_file_atomic(pending() / "crash-1700000000001.txt", std::string(20'000, 'r')).ok());
  ::testing::internal::CaptureStderr();
  record_app_error("audio-capture", "mic gone");
  auto s = diagnostics_summary("2.0.0");
  EXPECT_EQ(s.log_path, (dir.path() / "tarnquill.log").string());
  EXPECT_EQ(s.app_version, "2.0.0");
  ASSERT_EQ(s.recent_errors.size(), 1u);
  EXPECT_EQ(s.recent_errors[0].message, "mic gone");
  ASSERT_TRUE(s.pending_crash.has_value());
  EXPECT_EQ(s.pending_crash->file, "crash-1700000000001.txt");
  EXPECT_EQ(s.pending_crash->content.size(), 16'384u);
  auto j = s.to_json();
  EXPECT_EQ(std::string(j.begin().key()), "log_path");
  EXPECT_EQ(j["pending_crash"]["file"], "crash-1700000000001.txt");

  for (const auto& n : names(pending())) sfs::remove(pending() / n);
  EXPECT_TRUE(diagnostics_summary("2.0.0").to_json()["pending_crash"].is_null());
}

TEST_F(Crash, ArchiveMovesChecksNamesAndPrunes) {
  // Names with path parts, a wrong prefix, no digits or an embedded NUL must be refused. The
  // explicit length 12 keeps the bytes after the NUL in the string.
  for (const std::string& bad : std::vector<std::string>{"../crash-1.txt", "crash-1/../../x", "report.txt",
                                                        "crash-..txt", std::string("crash-1\0.txt", 12)}) {
    auto r = archive_pending_crash(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "invalid crash file name");
  }
  // Fills the archive with 40 reports, stamps ending in 10 to 49. Moving one more in makes 41, so
  // the one ending in 10 is dropped.
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(fs::write_file_atomic(archived() / ("crash-16000000000" + std::to_string(10 + i) + ".txt"), "a").ok());
  ASSERT_TRUE(fs::write_file_atomic(pending() / "crash-1700000000001.txt", "p").ok());
  ASSERT_TRUE(archive_pending_crash("crash-1700000000001.txt").ok());
  EXPECT_TRUE(names(pending()).empty());
  auto a = names(archived());
  ASSERT_EQ(a.size(), 40u);
  EXPECT_EQ(a.front(), "crash-1600000000011.txt");
  EXPECT_EQ(a.back(), "crash-1700000000001.txt");
  EXPECT_FALSE(archive_pending_crash("crash-404.txt").ok());

  // The same missing file is an error while the folder is known, but with no logs folder the call
  // succeeds.
  reset_logs_dir_for_testing(std::nullopt);
  EXPECT_TRUE(archive_pending_crash("crash-404.txt").ok());
}
