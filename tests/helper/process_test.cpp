// The built sonvesta executable, driven through its three pipes. Tests that need a sound server
// start one of their own (with a null output whose monitor is captured), so parallel tests
// never play into each other's capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;  // nullopt removes

// Reads the wall clock as microseconds since the epoch, because the result is compared with the
// t0us value that the child puts in its header.
int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Copies the inherited environment without the variables named in `changes`, then appends those
// that have a value. A replaced variable thus appears once, a nullopt one not at all, and an empty
// string yields "KEY=", which is set but empty.
std::vector<std::string> make_env(const Env& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    if (changes.count(kv.substr(0, kv.find('='))) == 0) env.push_back(kv);
  }
  for (const auto& [k, v] : changes) {
    if (v) env.push_back(k + "=" + *v);
  }
  return env;
}

// A child process with piped standard streams, read by two threads.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Env& env) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps these raw ends out of every spawned program; a stray copy of a write end
    // would hold back end of file. The dup2 copies on 0, 1 and 2 don't carry the flag, so the
    // child keeps just those. If a pipe can't be made, pid_ stays -1 and started() is false.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    // The pointers refer to the caller's strings, and below to those in `envs`, so both must
    // outlive the spawn call. Each array needs its closing null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto envs = make_env(env);
    std::vector<char*> envp;
    for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copies of the child's ends. With out[1] or err[1] still open here,
    // the readers would never see end of file and the joins would hang.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    // One thread per stream, so a child that fills one pipe is not blocked while a test waits for
    // text on the other. The descriptor is captured by value because the arrays die with the
    // constructor.
    readers_.emplace_back([this, fd = out[0]] { pump(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { pump(fd, err_); });
  }
  // The order matters: the readers end at end of file, which comes once the child's write ends are
  // closed, so a child still running is killed and reaped before the joins.
  ~Child() {
    close_stdin();
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (auto& t : readers_) t.join();
  }
  bool started() const { return pid_ > 0; }
  void write(const std::string& s) {
    // Negating the result first quiets GCC's unused-result warning, which a plain void cast does
    // not. Once close_stdin() has run, the call does nothing.
    if (stdin_ >= 0) (void)!::write(stdin_, s.data(), s.size());
  }
  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    // Resetting to -1 allows repeated calls: tests close the input themselves and the destructor
    // does so again.
    stdin_ = -1;
  }
  // The exit status, or -1 after killing a child that did not end in time.
  int wait_exit(std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
      // WNOHANG returns at once while the child runs, so the loop can poll every 5 ms and still
      // honour the deadline.
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        // Joining before returning means out() and err() hold everything the pipes delivered, so
        // tests can compare whole outputs after a normal return. On the timeout path below, the
        // joins are left to the destructor and the text may still grow.
        for (auto& t : readers_) t.join();
        readers_.clear();
        // Death by signal maps to 128 plus its number, as shells do: SIGKILL (9) gives 137, which
        // can't be confused with the expected statuses 0, 2 and 3.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(5ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    exited_ = true;
    return -1;
  }
  bool wait_for_err(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock l(m_);
    // Searches all the text gathered so far, so a needle that arrived before the call, or in two
    // separate reads, is still found. False means the timeout passed.
    return cv_.wait_for(l, timeout, [&] { return err_.find(needle) != std::string::npos; });
  }
  bool wait_for_out_bytes(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock l(m_);
    // Counts raw bytes of standard output, the header line included.
    return cv_.wait_for(l, timeout, [&] { return out_.size() >= n; });
  }
  std::string out() {
    std::lock_guard l(m_);
    return out_;
  }
  std::string err() {
    std::lock_guard l(m_);
    return err_;
  }

 private:
  // Runs on a reader thread until end of file or a read error. The blocking read happens outside
  // the lock; just the append holds it, and each chunk wakes the waiters to test their condition
  // again.
  void pump(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard l(m_);
      into.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    close(fd);
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  // Set once the child has been reaped. From then on its pid may belong to another process, so the
  // destructor must neither signal nor wait for it.
  bool exited_ = false;
  // Guards out_ and err_, which the reader threads append to while the test reads them. The other
  // members are touched by the test's thread alone.
  std::mutex m_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

// Closes the input at once, so a tool that reads it sees end of file. The result follows
// wait_exit(): the exit status, 128 plus a signal, or -1 after 30 seconds.
int run_to_end(const std::vector<std::string>& argv, const Env& env) {
  Child c(argv, env);
  c.close_stdin();
  return c.wait_exit(30s);
}

// An empty result means TQ_BUILD_DIR is unset, which REQUIRE_SONVESTA turns into a skip.
std::string sonvesta_path() {
  const char* b = std::getenv("TQ_BUILD_DIR");
  return b ? std::string(b) + "/src/app/sonvesta" : std::string();
}

// A final newline adds no empty entry: "a\nb" and "a\nb\n" both give {a, b}, and "" gives none.
// Empty lines in the middle are kept.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::size_t p = 0;
  while (p < s.size()) {
    std::size_t nl = s.find('\n', p);
    if (nl == std::string::npos) nl = s.size();
    v.push_back(s.substr(p, nl - p));
    p = nl + 1;
  }
  return v;
}

struct Stream {
  int64_t rate = 0;
  int64_t t0us = 0;
  std::vector<float> samples;
  // How often the header text occurs in the whole output, not just at its start. A restart must
  // not write a second one, so tests expect 1.
  std::size_t headers = 0;
};

// Splits the output at its first newline into the text header and raw 32-bit floats. Yields
// nullopt when there is no newline or the header doesn't match in full, so empty output gives
// nullopt too.
std::optional<Stream> parse_stream(const std::string& out) {
  static const std::regex header("AUDIO sr=([1-9][0-9]*) ch=1 fmt=f32 t0us=(-?[1-9][0-9]*)");
  const std::size_t nl = out.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::smatch m;
  const std::string first = out.substr(0, nl);
  if (!std::regex_match(first, m, header)) return std::nullopt;
  Stream s;
  s.rate = std::stoll(m[1]);
  s.t0us = std::stoll(m[2]);
  // Integer division drops an incomplete last sample: 10 bytes after the header give 2 samples.
  s.samples.resize((out.size() - nl - 1) / 4);
  // Copied rather than cast, since the bytes after a header of varying length need not be aligned
  // for float.
  std::memcpy(s.samples.data(), out.data() + nl + 1, s.samples.size() * 4);
  for (std::size_t p = out.find("AUDIO sr="); p != std::string::npos; p = out.find("AUDIO sr=", p + 1)) ++s.headers;
  return s;
}

// Searches anywhere in the text, so it takes one line or the whole of stderr. -1 means no such
// message, as opposed to a reported total of 0.
int64_t stopped_total(const std::string& err) {
  static const std::regex stopped(R"(\[sonvesta\] stopped \(totalFrames=([0-9]+)\))");
  std::smatch m;
  return std::regex_search(err, m, stopped) ? std::stoll(m[1]) : -1;
}

// True while the process runs; a zombie nobody reaps counts as ended.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The line reads "pid (name) state ...", and the name may itself contain parentheses, so the
  // last one marks its end. The state letter stands two characters later, after a space.
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// A sound server of the test's own, with a null output set as default unless `with_output`
// is false. Stopped by its own pid.
class PrivateSoundServer {
 public:
  // Each failing step returns early and leaves ok_ false, which REQUIRE_SOUND_SERVER reports. The
  // destructor still cleans up what was made so far.
  explicit PrivateSoundServer(bool with_output = true) {
    char tmpl[] = "/tmp/sonvesta-pa.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    // -n skips the default startup script, so the server has just the modules loaded here and no
    // real sound hardware. The idle time of -1 keeps it from ending when no client is connected.
    std::vector<std::string> argv = {"pulseaudio", "-n", "--daemonize=yes", "--exit-idle-time=-1", "--disallow-exit",
                                     "--load=module-native-protocol-unix", "--log-target=file:" + dir_ + "/pa.log"};
    if (with_output) argv.push_back("--load=module-null-sink sink_name=sv_null");
    if (run_to_end(argv, env()) != 0) return;
    // Waits up to 50 times 20 ms, about a second, for the socket that clients connect to.
    for (int i = 0; i < 50 && !fs::exists(dir_ + "/pulse/native"); ++i) std::this_thread::sleep_for(20ms);
    if (with_output && run_to_end({"pactl", "set-default-sink", "sv_null"}, env()) != 0) return;
    ok_ = true;
  }
  // The server made itself a daemon and is not a child of this process, so waitpid() can't be
  // used. It is signalled through its pid file and polled for up to 2 seconds, so that it has
  // normally ended before its folder is removed.
  ~PrivateSoundServer() {
    std::ifstream pidf(dir_ + "/pulse/pid");
    pid_t pid = 0;
    // A pid of 0 or below would make kill() address a group of processes instead of one.
    if (pidf >> pid && pid > 0) {
      kill(pid, SIGTERM);
      for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(20ms);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  // XDG_RUNTIME_DIR is what puts the server's socket and pid file under dir_, where the
  // constructor and destructor look for them. Dropping the dry-run variable makes the helper
  // capture for real even if the test run has it set.
  Env env() const {
    // Servers started side by side must not share a cookie, a configuration folder or a
    // session bus (a second server on one bus gives up: the bus name is taken).
    return {{"XDG_RUNTIME_DIR", dir_},
            {"HOME", dir_},
            {"PULSE_SERVER", "unix:" + dir_ + "/pulse/native"},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"TARNQUILL_SIDECAR_DRYRUN", std::nullopt}};
  }

 private:
  std::string dir_;
  bool ok_ = false;
};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, and the tests go on to use
// the `exe` declared here.
#define REQUIRE_SONVESTA()                                                  \
  const std::string exe = sonvesta_path();                                  \
  if (exe.empty() || !fs::exists(exe)) GTEST_SKIP() << "TQ_BUILD_DIR/src/app/sonvesta is not built"

// An unset TQ_TEST_PULSE skips the test; once it is set, a server that did not start is a failure.
#define REQUIRE_SOUND_SERVER(server)                                                             \
  if (std::getenv("TQ_TEST_PULSE") == nullptr) GTEST_SKIP() << "no sound server (TQ_TEST_PULSE unset)"; \
  ASSERT_TRUE(server.ok()) << "could not start a private sound server in " << server.dir()

TEST(SonvestaProcess, DryRunCountsCommandsAndWritesNoSamples) {
  REQUIRE_SONVESTA();
  // The server address leads nowhere, so success shows that a dry run needs no sound server.
  Child c({exe, "--ignored-argument"}, {{"TARNQUILL_SIDECAR_DRYRUN", "1"}, {"PULSE_SERVER", "unix:/nonexistent/native"}});
  ASSERT_TRUE(c.started());
  c.write("RESTART\n");
  // Waiting for this reply while the input is still open proves that commands are handled as they
  // arrive, not just at end of input.
  ASSERT_TRUE(c.wait_for_err("dryrun restart #1"));
  // Lower case, surrounding blanks and a tab must all be accepted as RESTART. The unknown word is
  // reported in upper case and not counted, hence restarts=3.
  c.write("restart\n  Restart\t\nbogus\n");
  c.close_stdin();
  EXPECT_EQ(c.wait_exit(), 0);
  EXPECT_EQ(c.out(), "");
  EXPECT_EQ(lines_of(c.err()), (std::vector<std::string>{"[sonvesta] dryrun restart #1", "[sonvesta] dryrun restart #2",
                                                         "[sonvesta] dryrun restart #3", "[sonvesta] unknown command BOGUS",
                                                         "[sonvesta] dryrun done (restarts=3)"}));
}

TEST(SonvestaProcess, WithoutASoundServerSetupFailsWithStatus3) {
  REQUIRE_SONVESTA();
  // Any dry-run value but "1" means normal capture.
  for (const std::optional<std::string>& dry : {std::optional<std::string>(), std::optional<std::string>(""),
                                                std::optional<std::string>("true"), std::optional<std::string>(" 1")}) {
    // nullopt removes the variable while "" sets it to nothing; both must lead to a real capture
    // attempt, which fails here.
    Child c({exe}, {{"TARNQUILL_SIDECAR_DRYRUN", dry}, {"PULSE_SERVER", "unix:/nonexistent/native"}});
    c.close_stdin();
    EXPECT_EQ(c.wait_exit(), 3);
    EXPECT_EQ(c.out(), "");
    const auto lines = lines_of(c.err());
    ASSERT_EQ(lines.size(), 1u) << c.err();
    // rfind with position 0 is a "starts with" test; it leaves the error number and text open.
    EXPECT_EQ(lines[0].rfind("[sonvesta] error: Error Domain=pulseaudio Code=", 0), 0u) << lines[0];
  }
}

TEST(SonvestaProcess, NoOutputDeviceFailsWithStatus3) {
  REQUIRE_SONVESTA();
  // Without the null output the server can be reached but has nothing to capture from, which must
  // be told apart from a missing server.
  PrivateSoundServer server(false);
  REQUIRE_SOUND_SERVER(server);
  Child c({exe}, server.env());
  c.close_stdin();
  EXPECT_EQ(c.wait_exit(), 3);
  EXPECT_EQ(lines_of(c.err()), (std::vector<std::string>{
                                   "[sonvesta] error: Error Domain=sonvesta Code=1 \"no output devices available\""}));
}

TEST(SonvestaProcess, EndOfInputStopsCleanly) {
  REQUIRE_SONVESTA();
  PrivateSoundServer server;
  REQUIRE_SOUND_SERVER(server);
  Child c({exe}, server.env());
  ASSERT_TRUE(c.wait_for_err("[sonvesta] capturing +"));
  c.close_stdin();
  EXPECT_EQ(c.wait_exit(), 0);
  const auto lines = lines_of(c.err());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines.front(), std::regex(R"(\[sonvesta\] capturing \+[0-9]+ms)"))) << lines.front();
  const std::string out = c.out();
  const auto stream = parse_stream(out);
  // Nothing is played here, so the helper may have written no samples and hence no header. The
  // reported total must then be 0, and the check below makes sure that stdout is really empty
  // rather than holding a bad header.
  EXPECT_EQ(stopped_total(lines.back()), stream ? static_cast<int64_t>(stream->samples.size()) : 0) << lines.back();
  if (!stream) {
    EXPECT_EQ(out, "");
  }
}

TEST(SonvestaProcess, OutputGoingAwayEndsTheProcessWithStatus2) {
  REQUIRE_SONVESTA();
  PrivateSoundServer server;
  REQUIRE_SOUND_SERVER(server);
  Child c({exe}, server.env());
  ASSERT_TRUE(c.wait_for_err("[sonvesta] capturing +"));
  // Unloading the module removes the output, and with it the monitor being captured, while the
  // server keeps running.
  ASSERT_EQ(run_to_end({"pactl", "unload-module", "module-null-sink"}, server.env()), 0);
  EXPECT_EQ(c.wait_exit(), 2);
  const auto lines = lines_of(c.err());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(\[sonvesta\] stream stopped: .+ \(totalFrames=[0-9]+\))")))
      << lines.back();
}

// 16-bit mono WAV as written by espeak-ng.
struct Wav {
  int rate = 0;
  std::vector<float> samples;
};
std::optional<Wav> read_wav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 12 || d.compare(0, 4, "RIFF") != 0 || d.compare(8, 4, "WAVE") != 0) return std::nullopt;
  Wav w;
  int channels = 0, bits = 0;
  // Walks the RIFF chunks, each made of a 4-byte id, a 4-byte length and a body. The condition
  // guarantees that a whole chunk header can be read.
  for (std::size_t p = 12; p + 8 <= d.size();) {
    uint32_t len = 0;
    std::memcpy(&len, d.data() + p + 4, 4);
    const std::string id = d.substr(p, 4);
    const std::size_t body = p + 8;
    // A chunk may claim more bytes than the file holds; reading is limited to what is there.
    const std::size_t avail = std::min<std::size_t>(len, d.size() - body);
    if (id == "fmt " && avail >= 16) {
      uint16_t ch = 0, bps = 0;
      uint32_t rate = 0;
      std::memcpy(&ch, d.data() + body + 2, 2);
      std::memcpy(&rate, d.data() + body + 4, 4);
      std::memcpy(&bps, d.data() + body + 14, 2);
      channels = ch, w.rate = static_cast<int>(rate), bits = bps;
    } else if (id == "data" && channels == 1 && bits == 16) {
      // Leaves out an odd last byte: with 5 bytes available, the samples at 0 and 2 are read.
      for (std::size_t i = 0; i + 1 < avail; i += 2) {
        int16_t v = 0;
        std::memcpy(&v, d.data() + body + i, 2);
        // Scales to -1.0 up to just below 1.0, so -32768 becomes exactly -1.
        w.samples.push_back(static_cast<float>(v) / 32768.0f);
      }
    }
    // Chunk bodies are padded to an even size: a length of 5 moves on by 6.
    p = body + len + (len & 1);
  }
  if (w.rate <= 0 || w.samples.empty()) return std::nullopt;
  return w;
}

// RMS of consecutive 20 ms frames.
std::vector<double> envelope(const std::vector<float>& x, int rate) {
  // A fiftieth of a second: 441 samples at 22050 Hz, 960 at 48000 Hz. Envelopes of recordings with
  // different rates therefore line up frame by frame. An incomplete last frame is dropped.
  const std::size_t n = static_cast<std::size_t>(rate) / 50;
  std::vector<double> e;
  for (std::size_t i = 0; i + n <= x.size(); i += n) {
    double s = 0;
    for (std::size_t k = 0; k < n; ++k) s += double(x[i + k]) * x[i + k];
    e.push_back(std::sqrt(s / double(n)));
  }
  return e;
}

// Best Pearson correlation of `ref` against `got` over the lags where most of `ref` overlaps.
std::pair<double, long> best_correlation(const std::vector<double>& ref, const std::vector<double>& got) {
  // Below every possible correlation, so the first usable lag replaces it; -2 comes back when no
  // lag is usable.
  double best = -2;
  long best_lag = 0;
  const long nr = static_cast<long>(ref.size()), ng = static_cast<long>(got.size());
  // `lag` is the frame of `got` that ref[0] falls on; it is negative if capture began after the
  // speech did. With 100 reference and 120 captured frames it runs from -25 to 45, and both ends
  // still overlap by 75 frames.
  for (long lag = -nr / 4; lag <= ng - (3 * nr) / 4; ++lag) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    long n = 0;
    for (long i = 0; i < nr; ++i) {
      const long j = i + lag;
      if (j < 0 || j >= ng) continue;
      sa += ref[i], sb += got[j], saa += ref[i] * ref[i], sbb += got[j] * got[j], sab += ref[i] * got[j];
      ++n;
    }
    if (n < 10) continue;
    // These are n times the covariance and the variances; the factor cancels in the quotient
    // below.
    const double cov = sab - sa * sb / n, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
    // A constant stretch, such as silence, has no variance and would lead to a division by zero.
    if (va <= 0 || vb <= 0) continue;
    const double r = cov / std::sqrt(va * vb);
    if (r > best) best = r, best_lag = lag;
  }
  return {best, best_lag};
}

// `command -v` is built into the shell, so it has to run through sh.
bool have(const char* tool) { return run_to_end({"sh", "-c", std::string("command -v ") + tool + " >/dev/null"}, {}) == 0; }

TEST(SonvestaProcess, StreamCarriesTheSpeechPlayedToTheOutput) {
  REQUIRE_SONVESTA();
  PrivateSoundServer server;
  REQUIRE_SOUND_SERVER(server);
  ASSERT_TRUE(have("espeak-ng") && have("paplay")) << "espeak-ng and paplay are needed";
  const std::string wav_path = server.dir() + "/speech.wav";
  ASSERT_EQ(run_to_end({"espeak-ng", "-w", wav_path, "one. two. three. the quick brown fox jumps."}, {}), 0);
  const auto wav = read_wav(wav_path);
  ASSERT_TRUE(wav);

  Child c({exe}, server.env());
  ASSERT_TRUE(c.wait_for_err("[sonvesta] capturing +"));
  const int64_t play_start = wall_us();
  ASSERT_EQ(run_to_end({"paplay", wav_path}, server.env()), 0);
  const int64_t play_end = wall_us();
  // Gives the last of the audio time to reach the helper before its input closes.
  std::this_thread::sleep_for(300ms);
  c.close_stdin();
  ASSERT_EQ(c.wait_exit(), 0) << c.err();

  const auto stream = parse_stream(c.out());
  ASSERT_TRUE(stream) << c.err();
  EXPECT_EQ(stream->rate, 48000);
  EXPECT_EQ(stream->headers, 1u);
  EXPECT_EQ(stopped_total(c.err()), static_cast<int64_t>(stream->samples.size()));
  // The first sample was captured while the speech played.
  EXPECT_GE(stream->t0us, play_start - 100'000);
  EXPECT_LE(stream->t0us, play_end);

  const auto ref = envelope(wav->samples, wav->rate);
  const auto got = envelope(stream->samples, 48000);
  ASSERT_GE(got.size(), ref.size() / 2) << "captured " << stream->samples.size() << " samples";
  const auto [r, lag] = best_correlation(ref, got);
  EXPECT_GT(r, 0.9) << "the captured loudness does not follow the speech (lag " << lag << " frames)";
  // Correlation ignores loudness: a copy at a tenth of the volume would score just as well. The
  // peaks are therefore compared too.
  double peak_ref = 0, peak_got = 0;
  for (double v : ref) peak_ref = std::max(peak_ref, v);
  for (double v : got) peak_got = std::max(peak_got, v);
  EXPECT_GT(peak_got, 0.25 * peak_ref);
}

TEST(SonvestaProcess, RestartContinuesTheSameStream) {
  REQUIRE_SONVESTA();
  PrivateSoundServer server;
  REQUIRE_SOUND_SERVER(server);
  ASSERT_TRUE(have("espeak-ng") && have("paplay")) << "espeak-ng and paplay are needed";
  const std::string wav_path = server.dir() + "/speech.wav";
  ASSERT_EQ(run_to_end({"espeak-ng", "-w", wav_path, "this sentence keeps playing while the capture restarts."}, {}), 0);

  Child c({exe}, server.env());
  ASSERT_TRUE(c.wait_for_err("[sonvesta] capturing +"));
  // Started as a Child instead of through run_to_end(), because the restart has to happen while
  // the sound plays.
  Child player({"paplay", wav_path}, server.env());
  player.close_stdin();
  // Makes sure that the first stream has delivered about a thousand samples, so the restart has an
  // earlier stream to continue.
  ASSERT_TRUE(c.wait_for_out_bytes(4096)) << c.err();
  c.write("RESTART\n");
  ASSERT_TRUE(c.wait_for_err("[sonvesta] restart ok in")) << c.err();
  EXPECT_EQ(player.wait_exit(), 0);
  c.close_stdin();
  ASSERT_EQ(c.wait_exit(), 0) << c.err();

  const std::string err = c.err();
  const auto stream = parse_stream(c.out());
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->headers, 1u);
  // The total runs on across the restart: it must equal all samples on stdout, from before and
  // after it.
  EXPECT_EQ(stopped_total(err), static_cast<int64_t>(stream->samples.size()));
  EXPECT_NE(err.find("[sonvesta] restart requested (totalFrames="), std::string::npos);
  // The new stream's first buffer measured its distance to the old stream's last.
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[sonvesta\] restart gap-pad [0-9]+ms \((streams were contiguous|[0-9]+ frames)\))")))
      << err;
}

}  // namespace
