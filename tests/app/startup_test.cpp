// Start-up of the real executable: log rotation and redirect, the folders and files it
// makes, the serving line, and a fatal start-up error.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <httplib.h>

#include <fstream>
#include <regex>

#include "app_fixture.hpp"
#include "app/autostart.hpp"
#include "app/desktop.hpp"
#include "util/fs.hpp"

namespace tq::test {
namespace {

// The parent folders come first, so a test can lay a file inside a home that has no folders yet.
// The unnamed stream closes at the end of its statement, so the text is written out before any
// process starts.
void write(const stdfs::path& p, const std::string& s) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}
// A file that cannot be read gives "<missing>", so a table row can expect absence with the same
// comparison it uses for contents.
std::string slurp(const stdfs::path& p) {
  auto r = fs::read_file(p);
  return r.ok() ? r.value() : "<missing>";
}
// The log once the process has written its setup line.
std::string wait_for_log(const stdfs::path& log, const std::string& needle) {
  // 500 tries with a 10 ms pause give about five seconds. Running out of time is not a failure
  // here: the caller gets whatever the log holds then and must check for the line itself.
  for (int i = 0; i < 500; ++i) {
    std::string s = slurp(log);
    if (s.find(needle) != std::string::npos) return s;
    usleep(10'000);
  }
  return slurp(log);
}

TEST(Startup, RotatesTheLogAndStartsItWithTheTwoStartupLines) {
  struct Case {
    std::vector<int> present;  // 0 is the log itself
    std::vector<std::pair<int, std::string>> after;
  };
  // Each old file holds the name of its first place, so "log0" in copy 1 proves a move up by one.
  // With all four present, "log3" drops off the end. With 0 and 2 present, the gap at 1 is filled
  // by "log0", and "log2" moves to 3 and leaves 2 empty.
  const Case cases[] = {
      {{0, 1, 2, 3}, {{1, "log0"}, {2, "log1"}, {3, "log2"}}},
      {{0}, {{1, "log0"}, {2, "<missing>"}, {3, "<missing>"}}},
      {{0, 2}, {{1, "log0"}, {2, "<missing>"}, {3, "log2"}}},
  };
  for (const Case& c : cases) {
    TempHome home;
    const stdfs::path log = home.logs() / "tarnquill.log";
    auto copy = [&](int n) { return n == 0 ? log : stdfs::path(log.string() + "." + std::to_string(n)); };
    for (int n : c.present) write(copy(n), "log" + std::to_string(n));
    Process p;
    ASSERT_TRUE(p.start({"--serve"}));
    auto line = p.read_line();
    // The copies are read only after the serving line has come, when start-up is past the
    // rotation.
    ASSERT_TRUE(parse_serving(line)) << line;
    for (const auto& [n, want] : c.after) EXPECT_EQ(slurp(copy(n)), want) << "copy " << n;
    std::string text = wait_for_log(log, "setup complete");
    std::istringstream in(text);
    std::string l1, l2;
    std::getline(in, l1);
    std::getline(in, l2);
    EXPECT_EQ(l1.rfind("[startup] speech engine: whisper.cpp", 0), 0u) << l1;
    EXPECT_EQ(l2, "[startup] stderr redirected to log file: " + log.string());
    // The new log must begin empty; old text here would mean the process appended to the rotated
    // file.
    EXPECT_EQ(text.find("log0"), std::string::npos);
  }
}

TEST(Startup, MakesItsFoldersAndServesOnTheRequestedPort) {
  TempHome home;
  // A free port: bind one, release it, ask for it.
  int port = 0;
  {
    // The address leaves the port at zero, so bind picks a free one and getsockname reads it back.
    // If either call fails, port stays 0 and the assertion below stops the test.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(probe);
  }
  ASSERT_GT(port, 0);
  Process p;
  ASSERT_TRUE(p.start({"--serve", "--port", std::to_string(port)}));
  auto s = parse_serving(p.read_line());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, port);
  EXPECT_EQ(p.read_line(300), "") << "exactly one line on standard output";
  // The serving line alone does not show that the folders and the database exist, so the checks
  // wait for the setup line.
  wait_for_log(home.logs() / "tarnquill.log", "setup complete");
  for (const auto& d : {home.logs() / "crashes" / "pending", home.logs() / "crashes" / "archived"})
    EXPECT_TRUE(stdfs::is_directory(d)) << d;
  EXPECT_TRUE(stdfs::is_regular_file(home.data() / "quennet.sqlite"));
}

TEST(Startup, RunsWithInheritedStderrWhenTheLogsFolderCannotBeMade) {
  TempHome home;
  // A plain file at the folder's path makes creating the folder fail, which leaves the process
  // nowhere to put its log.
  write(home.logs(), "a file where the logs folder belongs");
  const stdfs::path err = home.root / "stderr.txt";
  Process p;
  // The second argument sends the process's stderr to a file, and the log lines are looked for
  // there.
  ASSERT_TRUE(p.start({"--serve"}, err.string()));
  ASSERT_TRUE(parse_serving(p.read_line()));
  std::string text = wait_for_log(err, "setup complete");
  EXPECT_NE(text.find("[startup] stderr log-file redirect unavailable; using inherited stderr"), std::string::npos)
      << text;
}

TEST(Startup, ADatabaseThatCannotOpenEndsTheProcessWithACrashReport) {
  TempHome home;
  stdfs::create_directories(home.data() / "quennet.sqlite");  // a folder: cannot open
  Process p;
  ASSERT_TRUE(p.start({"--serve"}));
  // An empty read means the process ended without announcing a port.
  EXPECT_EQ(p.read_line(), "");
  EXPECT_NE(p.wait_exit(), 0);
  EXPECT_NE(slurp(home.logs() / "tarnquill.log").find("db open"), std::string::npos);
  std::vector<stdfs::path> reports;
  std::error_code ec;
  // With the error code, a missing folder gives an empty loop instead of an exception, and the
  // count below reports it.
  for (const auto& e : stdfs::directory_iterator(home.logs() / "crashes" / "pending", ec)) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(slurp(reports[0]).find("db open"), std::string::npos);
}

}  // namespace
}  // namespace tq::test

namespace tq::test {
namespace {

// The marker file records that the default was applied, so the second call does nothing even
// though the setting is off. Each value_or takes the answer that fails its check, so an error from
// is_enabled cannot pass.
TEST(Startup, LaunchAtLoginIsSwitchedOnOnceOnly) {
  TempHome home;
  stdfs::create_directories(home.data());
  app::enable_autostart_once(home.data());
  EXPECT_TRUE(app::autostart::is_enabled().value_or(false));
  EXPECT_EQ(slurp(home.data() / ".autostart_defaulted"), "1");
  // The user switches it off; the next launch leaves it off.
  ASSERT_TRUE(app::autostart::set_enabled(false).ok());
  app::enable_autostart_once(home.data());
  EXPECT_FALSE(app::autostart::is_enabled().value_or(true));
}

TEST(Startup, ServingOnLoopbackLeavesLaunchAtLoginAlone) {
  TempHome home;
  Process p;
  ASSERT_TRUE(p.start({"--serve"}));
  ASSERT_TRUE(parse_serving(p.read_line()));
  // Absence proves something only once start-up has finished, hence the wait before looking for
  // the entry and the marker.
  wait_for_log(home.logs() / "tarnquill.log", "setup complete");
  EXPECT_FALSE(stdfs::exists(app::autostart::entry_path()));
  EXPECT_FALSE(stdfs::exists(home.data() / ".autostart_defaulted"));
}

// A second desktop launch hands over to the running copy before it touches the log.
TEST(Startup, ASecondLaunchLeavesTheRunningCopysLogAlone) {
  if (!std::getenv("TQ_TEST_DISPLAY")) GTEST_SKIP() << "needs the test display (TQ_TEST_DISPLAY)";
  TempHome home;
  // A runtime folder of this test's own: the single-instance socket lives there.
  const char* run_was = std::getenv("XDG_RUNTIME_DIR");
  // The text is copied because setenv may invalidate the pointer from getenv; afterwards run_was
  // serves only as a null test.
  std::string saved = run_was ? run_was : "";
  stdfs::path run = home.root / "run";
  stdfs::create_directories(run);
  stdfs::permissions(run, stdfs::perms::owner_all);
  // Set before the first start so that every copy inherits the same folder and they meet at one
  // socket.
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  const stdfs::path log = home.logs() / "tarnquill.log";
  Process first;
  ASSERT_TRUE(first.start({}));
  std::string before = wait_for_log(log, "setup complete");
  ASSERT_NE(before.find("setup complete"), std::string::npos) << before;
  // Waits up to two seconds for the socket, since a launch before it exists would find no running
  // copy to hand over to.
  for (int i = 0; i < 100 && !stdfs::exists(run / "com.tarnquill.app" / "instance.sock"); ++i) usleep(20'000);
  for (int launch = 0; launch < 4; ++launch) {
    Process again;
    ASSERT_TRUE(again.start({}));
    EXPECT_EQ(again.wait_exit(), 0) << "launch " << launch;
  }
  EXPECT_FALSE(stdfs::exists(log.string() + ".1"));
  // Only the beginning must match, because the running copy may have added lines since.
  EXPECT_EQ(slurp(log).rfind(before, 0), 0u) << "the running copy's log is the one it writes";
  if (run_was) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tq::test
