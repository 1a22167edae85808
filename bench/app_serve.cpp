// Through the loopback transport of the real executable: cold start to the "serving" line,
// the list_meetings round trip with 1,000 stored meetings (p50 / p99), and a small call's
// round trip while 50 event streams and 50 idle connections stay open. Prints each figure
// beside its target (start <= 300 ms, the list's round trip p50 <= 10 ms beside the time one
// copy of its answer takes in the same run, the busy call's p99 <= 100 ms).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/db.hpp"

// Times the server from outside, as a separate process reached over loopback sockets. start()
// spawns it and reads port and token from the first line of its standard output; both are needed
// by the requests that follow, so nothing can be sent before that line arrives. main first points
// the XDG folders at a temporary root, which the children inherit, then runs ten cold starts,
// fills a store, and keeps one server alive for the list and busy measurements. Samples collect in
// vectors that pct() reduces at the end.
extern char** environ;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  pid_t pid = -1;
  int port = 0;
  std::string token;
  double start_ms = 0;
};

// Reports failure through port, which stays 0 unless the complete serving line was parsed; pid may
// still be set in that case.
Run start(const stdfs::path& exe) {
  Run r;
  int p[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 action below leaves it only
  // descriptor 1.
  if (pipe2(p, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  std::string e = exe.string(), serve = "--serve";
  char* argv[] = {e.data(), serve.data(), nullptr};
  auto t0 = Clock::now();
  if (posix_spawn(&r.pid, argv[0], &fa, nullptr, argv, environ) != 0) r.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end, otherwise read() would never see end of file when the
  // child exits or the spawn failed, and the loop would sit out the poll timeout.
  close(p[1]);
  std::string buf;
  while (buf.find('\n') == std::string::npos) {
    pollfd pf{p[0], POLLIN, 0};
    // The 10 s limit applies to each wait for more output, not to the whole start.
    if (poll(&pf, 1, 10'000) <= 0) break;
    char c[512];
    ssize_t n = read(p[0], c, sizeof c);
    if (n <= 0) break;
    buf.append(c, static_cast<size_t>(n));
  }
  // The clock has run since just before the spawn, so process creation and loading are part of the
  // figure.
  r.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  close(p[0]);
  const std::string head = "serving http://127.0.0.1:";
  if (buf.rfind(head, 0) == 0) {
    auto slash = buf.find("/#token=");
    r.port = std::atoi(buf.substr(head.size(), slash - head.size()).c_str());
    r.token = buf.substr(slash + 8, buf.find('\n') - slash - 8);
  }
  return r;
}

// Waiting after SIGKILL reaps the child and ensures it is gone before the caller deletes or
// refills its data folder.
void stop(Run& r) {
  if (r.pid > 0) {
    kill(r.pid, SIGKILL);
    waitpid(r.pid, nullptr, 0);
  }
}

// Gives the caller a connected descriptor to close, or -1 when the connection is refused.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Takes a copy because it sorts. The index is q times the size, rounded down and capped at the
// last element: 10 starts at 0.5 give index 5, 200 trips at 0.99 give index 198, the second
// largest. The input must not be empty.
double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  std::error_code ec;
  // Two levels up from this executable, then down again: a benchmark at build/bench/x looks for
  // build/src/app/tarnquill.
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "src" / "app" / "tarnquill";
  std::string tmpl = (stdfs::temp_directory_path() / "tq-bench-XXXXXX").string();
  stdfs::path root = mkdtemp(tmpl.data());
  // These must be set before the first start(), which hands environ to the child.
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

  // Cold start: a fresh data folder each time.
  std::vector<double> starts;
  for (int i = 0; i < 10; ++i) {
    stdfs::remove_all(root / "data", ec);
    Run r = start(exe);
    if (r.port == 0) {
      std::fprintf(stderr, "tarnquill --serve did not start\n");
      return 1;
    }
    starts.push_back(r.start_ms);
    stop(r);
  }

  // 1,000 stored meetings.
  stdfs::remove_all(root / "data", ec);
  stdfs::create_directories(root / "data" / "com.tarnquill.app");
  {
    // The handle lives only in this block, so it is destroyed before the server starts on the same
    // folder.
    auto db = tq::db::Db::open((root / "data" / "com.tarnquill.app" / "quennet.sqlite").string());
    if (!db.ok()) return 1;
    for (int i = 0; i < 1000; ++i) {
      tq::db::Meeting m;
      m.id = "m-" + std::to_string(i);
      m.title = "Weekly sync " + std::to_string(i);
      m.started_at = 1'700'000'000 + i * 3600;
      m.ended_at = m.started_at + 1800;
      m.transcript = std::string(2000, 'w');
      m.raw_notes = "notes";
      m.enhanced_notes = "## Summary\n- point";
      if (!db->upsert(m).ok()) return 1;
    }
  }
  Run r = start(exe);
  httplib::Client c("127.0.0.1", r.port);
  size_t answer_bytes = 0;
  // One connection serves all the list calls, so a trip does not include a new TCP handshake.
  c.set_keep_alive(true);
  std::vector<double> trips;
  for (int i = 0; i < 220; ++i) {
    auto t0 = Clock::now();
    auto res = c.Post("/ipc/list_meetings", {{"X-IPC-Token", r.token}}, "{}", "application/json");
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!res || res->status != 200) {
      std::fprintf(stderr, "list_meetings failed\n");
      stop(r);
      return 1;
    }
    if (i >= 20) trips.push_back(ms);  // the first calls warm the page cache
    // Keeps the size of the last answer, which sets the length of the string copied below.
    answer_bytes = res->body.size();
  }
  // The reference: copying an answer of the same size once, in this run.
  std::vector<double> copies;
  {
    std::string src(answer_bytes, 'w');
    for (int i = 0; i < 50; ++i) {
      auto t0 = Clock::now();
      std::string dst = src;
      // The clock stops before dst is destroyed, so the figure covers allocating and copying but
      // not freeing.
      copies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (dst.size() != src.size()) return 1;
    }
  }

  // 50 open event streams and 50 connections that never send anything.
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) {
    int fd = connect_to(r.port);
    if (fd < 0) continue;
    // The first 50 sockets ask for the event stream and never read the reply; the rest stay silent
    // after connecting.
    if (i < 50) {
      std::string req = "GET /events?token=" + r.token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.port) + "\r\n\r\n";
      // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
      // SIGPIPE that would end the benchmark.
      if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) {
        close(fd);
        continue;
      }
    }
    held.push_back(fd);
  }
  // Gives the server 100 ms to take up the held connections before timing begins.
  usleep(100'000);
  // Keep-alive is left off here, so each busy call also pays for its own connection, unlike the
  // list calls.
  httplib::Client busy("127.0.0.1", r.port);
  // A call starved by the held connections fails after 5 s without data instead of stalling the
  // run.
  busy.set_read_timeout(5, 0);
  std::vector<double> busy_trips;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    auto res = busy.Post("/ipc/plugin%3Aapp%7Cversion", {{"X-IPC-Token", r.token}}, "{}", "application/json");
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!res || res->status != 200) {
      std::fprintf(stderr, "a call with streams and idle connections open got no answer\n");
      stop(r);
      return 1;
    }
    busy_trips.push_back(ms);
  }
  for (int fd : held) close(fd);
  stop(r);
  stdfs::remove_all(root, ec);

  double s50 = pct(starts, 0.5);
  double t50 = pct(trips, 0.5), t99 = pct(trips, 0.99);
  std::printf("cold start to serving line: p50 %.1f ms (target 300 ms, ratio %.2f), max %.1f ms\n", s50, s50 / 300.0,
              *std::max_element(starts.begin(), starts.end()));
  double c50 = pct(copies, 0.5);
  std::printf("list_meetings, 1000 meetings (%.1f MB answer): p50 %.2f ms, p99 %.2f ms; copying the answer once: %.3f ms, "
              "ratio %.1f; target p50 <= 10 ms: %s\n",
              static_cast<double>(answer_bytes) / 1e6, t50, t99, c50, c50 > 0 ? t50 / c50 : 0.0,
              t50 <= 10.0 ? "MET" : "MISSED");
  double b50 = pct(busy_trips, 0.5), b99 = pct(busy_trips, 0.99);
  std::printf("a call beside 50 streams and 50 idle connections: p50 %.2f ms, p99 %.2f ms (target 100 ms, ratio %.3f)\n",
              b50, b99, b99 / 100.0);
  // Missed targets show only in the printed text; the exit code reports failures to run.
  return 0;
}
