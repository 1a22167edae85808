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
#include <future>
#include <memory>
#include <optional>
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
  // A command dispatched on the main thread, as a transport would; waits for its answer.
  commands::Outcome call(const std::string& name, Json args = Json::object()) {
    auto p = std::make_shared<std::promise<commands::Outcome>>();
    auto f = p->get_future();
    main.post([this, p, name, args]() mutable {
      if (!commands::dispatch_command(app->registry(), *app, name, std::move(args),
                                      [p](commands::Outcome o) {
                                        // An answer written as text reads as its value here.
                                        if (o.text) o = {o.ok, o.json(), nullptr};
                                        p->set_value(std::move(o));
                                      }))
        p->set_value(commands::Outcome::reject("not registered"));
    });
    return f.get();
  }
};

// The build folder: TQ_BUILD_DIR, else the one this test program was built in
// (build/tests/<program>).
inline stdfs::path exe_path() {
  const char* b = std::getenv("TQ_BUILD_DIR");
  std::error_code ec;
  stdfs::path build = b && *b ? stdfs::path(b) : stdfs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
  return build / "src" / "app" / "tarnquill";
}

// "serving http://127.0.0.1:PORT/#token=TOKEN" split into its port and token.
struct ServingLine {
  int port = 0;
  std::string token;
};
inline std::optional<ServingLine> parse_serving(const std::string& line) {
  const std::string head = "serving http://127.0.0.1:";
  if (line.rfind(head, 0) != 0) return std::nullopt;
  auto slash = line.find("/#token=", head.size());
  if (slash == std::string::npos) return std::nullopt;
  ServingLine s;
  s.port = std::atoi(line.substr(head.size(), slash - head.size()).c_str());
  s.token = line.substr(slash + 8);
  if (s.port <= 0 || s.token.size() < 40) return std::nullopt;
  for (char c : s.token)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return std::nullopt;
  return s;
}

// The application run as its own process, stopped by its pid when the test ends.
struct Process {
  pid_t pid = -1;
  int out = -1;
  std::string buffered;

  // Standard error goes to `err_file` when given.
  bool start(const std::vector<std::string>& args, const std::string& err_file = "") {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    if (!err_file.empty()) posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
