/*
 * Starts real processes under chosen names and looks them up in the system's process list, then
 * repeats the lookup on a fixed list. Sleepers owns the processes and the directory with their
 * executables. Its destructor body stops them before the directory member is destroyed.
 */
#include "support/temp_dir.hpp"
#include "platform/processes.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/wav_bytes.hpp"

extern char** environ;

namespace tq::processes {
namespace {

// Copies of the system's `sleep` under other names, stopped by their pids at the end.
struct Sleepers {
  tq::testing::TempDir dir;
  std::vector<pid_t> pids;
  pid_t run(const std::string& name) {
    auto exe = dir / name;
    // A second run under the same name reuses the copy, which gives two processes with one name.
    if (!std::filesystem::exists(exe)) std::filesystem::copy_file("/bin/sleep", exe);
    std::string path = exe.string(), arg = "30";
    char* argv[] = {path.data(), arg.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    pids.push_back(pid);
    return pid;
  }
  ~Sleepers() {
    for (pid_t p : pids) {
      kill(p, SIGKILL);
      // Collects the ended child, which would otherwise stay in the process list as a zombie.
      waitpid(p, nullptr, 0);
    }
  }
};

TEST(Processes, FindsLowestByExactName) {
  Sleepers s;
  pid_t teams = s.run("MSTeams");
  pid_t chrome1 = s.run("Google Chrome");
  pid_t chrome2 = s.run("Google Chrome");
  ASSERT_GT(teams, 0);
  ASSERT_GT(chrome2, 0);
  auto procs = list();
  EXPECT_EQ(find_lowest(procs, "MSTeams"), teams);
  EXPECT_EQ(find_lowest(procs, "Google Chrome"), std::min(chrome1, chrome2));
  EXPECT_FALSE(find_lowest(procs, "msteams"));  // case-sensitive
  EXPECT_FALSE(find_lowest(procs, "Google"));   // whole name only
}

TEST(Processes, LinuxNamesCount) {
  std::vector<Process> procs = {{300, "chrome"}, {200, "chrome"}, {500, "Google Chrome"}, {40, "zoom"}, {41, "teams"}};
  // The name also covers "chrome", so 200, 300 and 500 are candidates and the lowest wins.
  EXPECT_EQ(find_lowest(procs, "Google Chrome"), 200);
  EXPECT_EQ(find_lowest(procs, "zoom.us"), 40);
  EXPECT_EQ(find_lowest(procs, "MSTeams"), 41);
  EXPECT_FALSE(find_lowest(procs, "chromium"));
}

}  // namespace
}  // namespace tq::processes
