#pragma once
// Shared by the application tests: isolated XDG folders, an application handle with its
// state, a main-thread loop on a thread of its own, and the `tarnquill` process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/lib.hpp"
#include "util/clock.hpp"

extern char** environ;

namespace tq::test {

namespace stdfs = std::filesystem;

// Points the XDG folders at a fresh temporary folder for the test's life.
struct TempHome {
  stdfs::path root;
  TempHome() {
    std::string tmpl = (stdfs::temp_directory_path() / "tq-app-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  stdfs::path data() const { return root / "data" / "com.tarnquill.app"; }
  stdfs::path logs() const { return data() / "logs"; }
};

// The main thread of a test application: a queue drained by a thread of its own.
struct TestApp {
  app::QueueMainThread main;
  std::unique_ptr<app::App> app;
  std::thread loop;
  explicit TestApp(commands::Registry r, bool with_state = true) {
    app = std::make_unique<app::App>(main, std::move(r));
    if (with_state) app::app_setup(*app);
    loop = std::thread([this] { main.run(); });
  }
  ~TestApp() {
    main.quit();
    loop.join();
  }
};

inline stdfs::path exe_path() {
  const char* b = std::getenv("TQ_BUILD_DIR");
  return stdfs::path(b ? b : ".") / "src" / "app" / "tarnquill";
}

// The application run as its own process, stopped by its pid when the test ends.
struct Process {
  pid_t pid = -1;
  int out = -1;
  std::string buffered;

  bool start(const std::vector<std::string>& args) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::vector<std::string> all{exe_path().string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    out = p[0];
    return rc == 0;
  }
  // One line of standard output, or "" after the time-out or at its end.
  std::string read_line(int timeout_ms = 10'000) {
    int64_t until = mono_ms() + timeout_ms;
    for (;;) {
      if (auto nl = buffered.find('\n'); nl != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return line;
      }
      int left = static_cast<int>(until - mono_ms());
      if (left <= 0) return "";
      pollfd pf{out, POLLIN, 0};
      if (poll(&pf, 1, left) <= 0) return "";
      char buf[4096];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return "";
      buffered.append(buf, static_cast<size_t>(n));
    }
  }
  // The exit code once it ended within the time-out; -1 otherwise.
  int wait_exit(int timeout_ms = 10'000) {
    int64_t until = mono_ms() + timeout_ms;
    while (mono_ms() < until) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      usleep(10'000);
    }
    return -1;
  }
  ~Process() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

}  // namespace tq::test
