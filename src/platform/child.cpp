/*
 * Starts programs with posix_spawnp, keeps the pid and our pipe ends in a move-only Child, and
 * offers both step-by-step I/O and a one-call run(). spawn() prepares pipes, signals and
 * environment, then hands our ends to the Child for writing, reading and waiting. Once a process
 * is reaped its pid may belong to another one, so waiting and signalling first check reaped_ and
 * the cached status_. run() serves all three pipes from one poll loop, then collects the exit
 * status within the same time limit.
 */
#include "platform/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "util/clock.hpp"

extern char** environ;

namespace tq::platform {

namespace {

Error errno_error(int e) { return Error(std::strerror(e)); }

// Leaves -1 behind, so a second close does nothing and cannot hit a number the system has since
// handed out again.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Sets one field and leaves the other at its default: exiting with 3 gives code 3 and signal 0,
// death by SIGKILL gives code -1 and signal 9.
ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// A child-side descriptor must not be 0..2 itself, or dup2 onto it would keep close-on-exec.
int lift_above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // Picks the lowest free descriptor from 3 up. If pipe2 returned 1 because our own stdout was
  // closed, the copy may be 5; a failed copy gives -1, which spawn() checks for.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Blocks in waitpid on a detached thread, so the caller returns at once. The thread captures only
// the pid, so the Child may be destroyed meanwhile.
void reap_detached(pid_t pid) {
  try {
    std::thread([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: the zombie stays until we exit.
  }
}

}  // namespace

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

Result<Child> Child::spawn(const std::vector<std::string>& argv, const ChildOptions& opts) {
  if (argv.empty() || argv[0].empty()) return Error("spawn: empty command");
  const std::string& program = argv[0];

  // [parent end, child end] per stream; Null uses /dev/null as the child end.
  int ends[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const Stdio modes[3] = {opts.in, opts.out, opts.err};
  auto close_ends = [&] {
    for (auto& e : ends) {
      close_fd(e[0]);
      close_fd(e[1]);
    }
  };
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        // Saved first, because the closes that follow may overwrite errno.
        int e = errno;
        close_ends();
        return errno_error(e).context("spawn {}: pipe", program);
      }
      // stdin: we write p[1], the child reads p[0]; stdout/stderr the other way round.
      ends[i][0] = i == 0 ? p[1] : p[0];
      ends[i][1] = lift_above_stdio(i == 0 ? p[0] : p[1]);
    } else if (modes[i] == Stdio::Null) {
      ends[i][1] = lift_above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
    }
    if (modes[i] != Stdio::Inherit && ends[i][1] < 0) {
      int e = errno;
      close_ends();
      return errno_error(e).context("spawn {}: stdio", program);
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copy, so 0 to 2 survive exec while the originals close. As
  // every source is 3 or higher, no step overwrites the source of a later one.
  for (int i = 0; i < 3; ++i)
    if (ends[i][1] >= 0) posix_spawn_file_actions_adddup2(&fa, ends[i][1], i);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec and a blocked mask is inherited, so both are reset
  // explicitly for the child.
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> cenv;
  char** envp = environ;
  if (!opts.env.empty()) {
    // An inherited entry whose name is overridden is dropped: with LANG=C inherited and LANG=de
    // asked for, only LANG=de is passed on.
    std::map<std::string, std::string> overrides(opts.env.begin(), opts.env.end());
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      std::string name(kv.substr(0, eq));
      if (!overrides.count(name)) env_store.emplace_back(kv);
    }
    for (const auto& [k, v] : overrides) env_store.push_back(k + "=" + v);
    // Pointers are taken only once env_store is complete, since growing it could move the strings.
    for (auto& s : env_store) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    envp = cenv.data();
  }

  pid_t pid = -1;
  // Returns the error number instead of setting errno, so rc is what goes into the message.
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While we held a write end of the child's output, reading it would never reach end of stream.
  for (auto& e : ends) close_fd(e[1]);
  if (rc != 0) {
    for (auto& e : ends) close_fd(e[0]);
    return errno_error(rc).context("spawn {}", program);
  }

  Child c;
  c.pid_ = pid;
  c.in_ = ends[0][0];
  c.out_ = ends[1][0];
  c.err_ = ends[2][0];
  return c;
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

// The process held before gets its pipes closed and a background reaper, but no signal. The source
// is left without pid or descriptors, so its destructor has nothing to do.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    close_all();
    if (pid_ > 0 && !reaped_) reap_detached(pid_);
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  close_all();
  if (pid_ > 0 && !reaped_) {
    int st = 0;
    // A child that has already ended is reaped right here, which saves starting a thread.
    if (::waitpid(pid_, &st, WNOHANG) != pid_) reap_detached(pid_);
  }
}

void Child::close_all() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

// No status is recorded, so later calls to wait() and wait_for() fail with "not owned".
void Child::reap_in_background() {
  if (pid_ > 0 && !reaped_) {
    reap_detached(pid_);
    reaped_ = true;  // no longer ours to wait for or signal
  }
}

Status Child::write_stdin(std::string_view data) {
  if (in_ < 0) return Error("write stdin: not piped");
  const char* p = data.data();
  size_t left = data.size();
  // A pipe may accept only part of the data, so p and left advance by what was taken. On a
  // non-blocking descriptor, EAGAIN means the pipe is full, and poll waits for room instead of
  // spinning.
  while (left > 0) {
    ssize_t n = ::write(in_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd pfd {in_, POLLOUT, 0};
        ::poll(&pfd, 1, -1);
        continue;
      }
      return errno_error(errno).context("write stdin");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ok();
}

void Child::close_stdin() { close_fd(in_); }

int Child::fd(Stream s) const { return s == Stream::Stdout ? out_ : err_; }

void Child::close_stream(Stream s) { close_fd(s == Stream::Stdout ? out_ : err_); }

Result<std::string> Child::read(Stream s, size_t max) {
  int f = fd(s);
  if (f < 0) return Error("read: stream not piped");
  // max must be above 0: a zero-byte read returns 0, and the empty result would look like end of
  // stream.
  std::string buf(max, '\0');
  for (;;) {
    ssize_t n = ::read(f, buf.data(), max);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd pfd {f, POLLIN, 0};
        ::poll(&pfd, 1, -1);
        continue;
      }
      return errno_error(errno).context("read");
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

Result<std::optional<std::string>> Child::read_for(Stream s, int64_t timeout_ms, size_t max) {
  int f = fd(s);
  if (f < 0) return Error("read: stream not piped");
  const int64_t deadline = mono_ms() + timeout_ms;
  for (;;) {
    int64_t left = deadline - mono_ms();
    // A passed deadline or negative time-out still polls once with 0, so data already waiting is
    // returned.
    if (left < 0) left = 0;
    struct pollfd pfd {f, POLLIN, 0};
    // The cap keeps the value within poll's int. When a capped wait runs out, the loop works out
    // what is left and polls again.
    int r = ::poll(&pfd, 1, static_cast<int>(left > 1'000'000'000 ? 1'000'000'000 : left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno).context("poll");
    }
    if (r == 0) {
      if (left == 0) return std::optional<std::string>{};
      continue;
    }
    // A hang-up also wakes poll, so end of stream comes back as an empty string, not as nothing.
    TQ_TRY_ASSIGN(auto data, read(s, max));
    return std::optional<std::string>(std::move(data));
  }
}

Result<std::optional<ExitStatus>> Child::wait_for(int64_t timeout_ms) {
  // Repeated calls get the cached status, because waitpid can report an ended child only once.
  if (status_) return status_;
  if (pid_ <= 0 || reaped_) return Error("wait: process not owned");
  const int64_t deadline = mono_ms() + timeout_ms;
  int64_t nap = 1;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = decode_status(st);
      return status_;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno).context("wait");
    }
    int64_t left = deadline - mono_ms();
    if (left <= 0) return std::optional<ExitStatus>{};
    std::this_thread::sleep_for(std::chrono::milliseconds(nap < left ? nap : left));
    // Naps grow from 1 ms through 2, 4, 8 and 16 to 32 and stay there, so a short program is
    // noticed quickly and a long one costs little.
    if (nap < 20) nap *= 2;
  }
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0 || reaped_) return Error("wait: process not owned");
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return errno_error(errno).context("wait");
  }
  reaped_ = true;
  status_ = decode_status(st);
  return *status_;
}

Status Child::kill(int sig) {
  if (pid_ <= 0 || reaped_) return ok();  // nothing of ours left to signal
  // ESRCH means the process no longer exists, so it counts as success.
  if (::kill(pid_, sig) != 0 && errno != ESRCH) return errno_error(errno).context("kill");
  return ok();
}

std::string describe(const ExitStatus& s) {
  if (s.signal == 0) return fmt::format("exit status: {}", s.code);
  // Gives the name without its prefix, such as "KILL", and null for a number it does not know.
  const char* abbrev = ::sigabbrev_np(s.signal);
  if (!abbrev) return fmt::format("signal: {}", s.signal);
  return fmt::format("signal: {} (SIG{})", s.signal, abbrev);
}

namespace {
constexpr std::string_view kTimedOut = "timed out after ";
Error timed_out(const std::string& program, int64_t ms) {
  return Error(fmt::format("{}{} ms", kTimedOut, ms)).context(program);
}
}  // namespace

// Tests the last phrase for the prefix that timed_out() writes; rfind with position 0 can match
// only at the start.
bool is_timeout(const Error& e) {
  return !e.phrases().empty() && e.phrases().back().rfind(kTimedOut, 0) == 0;
}

Result<Output> run(const std::vector<std::string>& argv, std::string_view input,
                   int64_t timeout_ms, std::vector<std::pair<std::string, std::string>> env) {
  RunOptions o;
  o.timeout_ms = timeout_ms;
  o.env = std::move(env);
  return run(argv, input, o);
}

Result<Output> run(const std::vector<std::string>& argv, std::string_view input, const RunOptions& opts) {
  ChildOptions o{Stdio::Pipe, Stdio::Pipe, Stdio::Pipe, opts.env};
  TQ_TRY_ASSIGN(Child c, Child::spawn(argv, o));
  if (opts.on_spawn) opts.on_spawn(c.pid());
  // Non-blocking stdin so a child that is not reading cannot stall us while it fills
  // its output pipes.
  ::fcntl(c.in_, F_SETFL, ::fcntl(c.in_, F_GETFL) | O_NONBLOCK);
  Output out;
  size_t sent = 0;
  if (input.empty()) c.close_stdin();
  const bool bounded = opts.timeout_ms > 0;
  // The clock starts after on_spawn has returned, so time spent in that callback does not count.
  const int64_t deadline = mono_ms() + opts.timeout_ms;
  // The kill comes first so that the wait without a limit can end.
  auto give_up = [&]() -> Result<Output> {
    (void)c.kill();
    (void)c.wait();
    return timed_out(argv[0], opts.timeout_ms);
  };
  while (c.in_ >= 0 || c.out_ >= 0 || c.err_ >= 0) {
    int wait_ms = -1;
    if (bounded) {
      int64_t left = deadline - mono_ms();
      if (left <= 0) return give_up();
      wait_ms = static_cast<int>(left > 1'000'000'000 ? 1'000'000'000 : left);
    }
    // poll skips negative descriptors and reports no events for them, so closed streams can keep
    // their places in the array.
    struct pollfd p[3] = {{c.in_, POLLOUT, 0}, {c.out_, POLLIN, 0}, {c.err_, POLLIN, 0}};
    int r = ::poll(p, 3, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      (void)c.kill();
      (void)c.wait();
      return errno_error(e).context("poll");
    }
    // POLLERR shows that the child's end of stdin is closed; the write is still tried because its
    // errno supplies input_error.
    if (c.in_ >= 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(c.in_, input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        out.input_error = errno_error(errno).context("write stdin");
        c.close_stdin();
        if (opts.kill_on_input_error) (void)c.kill();
      } else if (sent == input.size()) {
        c.close_stdin();
      }
    }
    // Each round reads at most 64 KiB per stream, so a busy one cannot starve the other or stdin.
    for (int i = 1; i < 3; ++i) {
      int& f = i == 1 ? c.out_ : c.err_;
      if (f < 0 || !(p[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = ::read(f, buf, sizeof buf);
      if (n > 0) (i == 1 ? out.out : out.err).append(buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN)) close_fd(f);
    }
  }
  if (!bounded) {
    TQ_TRY_ASSIGN(out.status, c.wait());
    return out;
  }
  // A child can close its outputs and keep running, so its exit gets only the rest of the limit:
  // with 5000 ms allowed and 4200 used, 800 remain.
  auto st = c.wait_for(deadline - mono_ms() > 0 ? deadline - mono_ms() : 0);
  if (!st.ok()) return std::move(st).error();
  if (!st->has_value()) return give_up();
  out.status = **st;
  return out;
}

}  // namespace tq::platform
