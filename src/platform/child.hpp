#pragma once
// Child processes: start a program from an argument vector (never through a shell), with
// any of its standard streams piped to us, and talk to it, wait for it (bounded) or kill it.
//
// Every pipe end we keep is close-on-exec, so one helper never holds another's pipe open
// and a helper always sees end of input when we close its stdin. Writes to a helper that
// has died must fail with EPIPE instead of killing us: call ignore_sigpipe() once at
// start-up (tests call it too). In the child, SIGPIPE and the signal mask are back to their
// defaults.
//
// A Child owns its process: destroying it closes our pipe ends and, when the process has
// not been waited for, leaves a background reaper so no zombie stays. It never kills.
// One thread at a time per stream; waiting and killing may come from any thread.
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tq::platform {

// Ignore SIGPIPE process-wide (idempotent).
void ignore_sigpipe();

enum class Stdio { Inherit, Pipe, Null };
enum class Stream { Stdout, Stderr };

struct ChildOptions {
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // Variables set (or replaced) in the child's environment on top of ours.
  std::vector<std::pair<std::string, std::string>> env;
};

struct ExitStatus {
  int code = -1;   // exit code, -1 when a signal ended it
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// "exit status: 1", or "signal: 9 (SIGKILL)" when a signal ended the process.
std::string describe(const ExitStatus& s);

struct Output;
struct RunOptions;

class Child {
 public:
  // argv[0] is the program: a path, or a name looked up on PATH. Fails with
  // "spawn {program}: {reason}" when it cannot be started.
  static Result<Child> spawn(const std::vector<std::string>& argv, const ChildOptions& opts = {});

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Writes all bytes to the child's stdin. EPIPE (the child closed it or died) is an error.
  Status write_stdin(std::string_view data);
  // Closes our end of stdin: the child sees end of input.
  void close_stdin();
  // Reads what is available (blocking until something is, or end of stream). An empty
  // string means end of stream. With a time-out, nothing when it passed without data.
  Result<std::string> read(Stream s, size_t max = 65536);
  Result<std::optional<std::string>> read_for(Stream s, int64_t timeout_ms, size_t max = 65536);
  // Our pipe end, for callers that poll several streams; -1 when not piped or closed.
  int fd(Stream s) const;
  void close_stream(Stream s);

  // The exit status once the process has ended; nothing while it still runs after
  // timeout_ms (0 = just look). Reaps the process.
  Result<std::optional<ExitStatus>> wait_for(int64_t timeout_ms);
  // Waits however long it takes.
  Result<ExitStatus> wait();
  // Sends the signal (default SIGKILL) unless the process was already reaped.
  Status kill(int sig = SIGKILL);
  // Hands the process to a background reaper now (for programs started and left to run).
  void reap_in_background();
  bool reaped() const { return reaped_; }

 private:
  Child() = default;
  void close_all();
  friend Result<Output> run(const std::vector<std::string>&, std::string_view, const RunOptions&);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
};


// Start, feed `input` to stdin (while draining both outputs, so neither side can stall the
// other) and close it, collect stdout and stderr until both end, and reap the child.
struct RunOptions {
  // Past this the child is killed and reaped and the call fails with "timed out after {} ms"
  // under the program's name (see is_timeout). 0: no limit.
  int64_t timeout_ms = 0;
  // Variables set (or replaced) in the child's environment on top of ours.
  std::vector<std::pair<std::string, std::string>> env;
  // Called with the child's pid right after the start, before any I/O.
  std::function<void(pid_t)> on_spawn;
  // A failed stdin write kills the child (it is still drained and reaped).
  bool kill_on_input_error = false;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
  // Why writing stdin stopped early (the child closed it, or died); the rest of the input
  // was not sent.
  std::optional<Error> input_error;
};
Result<Output> run(const std::vector<std::string>& argv, std::string_view input, const RunOptions& opts);
Result<Output> run(const std::vector<std::string>& argv, std::string_view input,
                   int64_t timeout_ms, std::vector<std::pair<std::string, std::string>> env = {});
// The error of a run that met its time limit.
bool is_timeout(const Error& e);

}  // namespace tq::platform
