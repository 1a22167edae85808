// Crash reports. The writer runs inside fatal-signal handlers, so everything on its path is
// async-signal-safe: no allocation, no stdio, no locks but our own spin flag; static
// buffers guarded by that flag.
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "core/diagnostics.hpp"
#include "platform/paths.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace tq::diagnostics {

namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
constexpr const char* kArch = "x86";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#elif defined(__riscv)
constexpr const char* kArch = "riscv64";
#else
constexpr const char* kArch = "unknown";
#endif

// Each of these gets on_fatal_signal as its handler, and its former action is kept in g_previous
// under the signal's own number.
constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr size_t kPathMax = 4096;

// Filled before the handlers are installed, so a handler has only to read it.
char g_version[128] = "";
std::atomic<bool> g_installed{false};
// Held by crash_handler while a report is written. It guards the static buffers g_report,
// g_frames, g_names and g_order, which have room for one writer at a time.
std::atomic_flag g_busy = ATOMIC_FLAG_INIT;
struct sigaction g_previous[NSIG];
std::terminate_handler g_previous_terminate = nullptr;
// Set per thread once a report has been started. on_terminate ends in abort(), whose SIGABRT
// reaches on_fatal_signal on the same thread; this flag stops a second report there.
thread_local bool t_reported = false;

// ---- signal-safe text -------------------------------------------------------------------

struct Buf {
  // Appends text to storage owned by the caller, without allocating. Text that does not fit is
  // cut, and cap must be at least 1 so that the NUL has a place.
  char* p;
  size_t cap;
  size_t len = 0;
  // One byte stays reserved for the NUL: a cap of 4 holds three characters. A null s adds nothing.
  void put(const char* s) {
    while (s && *s && len + 1 < cap) p[len++] = *s++;
    p[len] = '\0';
  }
  // Digits come out lowest first and are then reversed: 305 is collected as 5, 0, 3. The do-while
  // makes 0 print as "0", and 24 bytes hold the longest value, 20 digits, with its NUL.
  void put_u64(uint64_t v) {
    char d[24];
    int n = 0;
    do {
      d[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    char out[24];
    for (int i = 0; i < n; ++i) out[i] = d[n - 1 - i];
    out[n] = '\0';
    put(out);
  }
  void put_hex(uintptr_t v) {
    char out[2 + 2 * sizeof v + 1];
    int n = 0;
    out[n++] = '0';
    out[n++] = 'x';
    bool started = false;
    // Walks the nibbles from the highest down and skips leading zeros, so 0x1f prints as "0x1f".
    // The shift == 0 case makes sure that zero still prints as "0x0".
    for (int shift = static_cast<int>(sizeof v * 8) - 4; shift >= 0; shift -= 4) {
      unsigned nib = (v >> shift) & 0xf;
      if (nib || started || shift == 0) {
        out[n++] = "0123456789abcdef"[nib];
        started = true;
      }
    }
    out[n] = '\0';
    put(out);
  }
};

uint64_t wall_ms_raw() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000;
}

// Creates each parent by cutting the path at its slashes in turn. Results of mkdir are ignored
// because the folders usually exist; the stat at the end decides whether the path is a folder.
bool mkdir_p(const char* path) {
  char tmp[kPathMax];
  size_t n = ::strlen(path);
  if (n == 0 || n >= sizeof tmp) return false;
  ::memcpy(tmp, path, n + 1);
  // Starts at 1 so that the leading slash of an absolute path is not cut down to an empty name.
  for (size_t i = 1; i < n; ++i) {
    if (tmp[i] != '/') continue;
    tmp[i] = '\0';
    ::mkdir(tmp, 0777);
    tmp[i] = '/';
  }
  ::mkdir(tmp, 0777);
  struct stat st {};
  return ::stat(tmp, &st) == 0 && S_ISDIR(st.st_mode);
}

// Pruning without allocation: names into a static table, sorted by byte order.
constexpr size_t kMaxEntries = 512;
// 512 names of 256 bytes take 128 KiB, too much for a signal stack, hence static storage. Sorting
// g_order instead of the names moves indexes rather than whole strings.
char g_names[kMaxEntries][256];
size_t g_order[kMaxEntries];

void prune_raw(const char* dir, size_t keep) {
  int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  size_t count = 0;
  alignas(8) char buf[8192];
  for (;;) {
    // Reads entries with the raw system call, since opendir allocates its stream.
    long n = ::syscall(SYS_getdents64, dfd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct Dirent64 {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      auto* d = reinterpret_cast<Dirent64*>(buf + off);
      // Advancing before the checks matters: each continue below would otherwise look at the same
      // entry forever.
      off += d->reclen;
      const char* name = d->name;
      if (!::strcmp(name, ".") || !::strcmp(name, "..")) continue;
      struct stat st {};
      if (::fstatat(dfd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      size_t len = ::strlen(name);
      // Entries beyond the table's 512 places are left out of the sort and are not deleted by this
      // call.
      if (count >= kMaxEntries || len >= sizeof g_names[0]) continue;
      ::memcpy(g_names[count], name, len + 1);
      g_order[count] = count;
      ++count;
    }
  }
  if (count > keep) {
    std::sort(g_order, g_order + count,
              [](size_t a, size_t b) { return ::strcmp(g_names[a], g_names[b]) < 0; });
    // Removes the names that sort first: with 23 files and keep 20, the first three. For
    // crash-<ms>.txt that means the oldest, as long as the timestamps have the same number of
    // digits.
    for (size_t i = 0; i < count - keep; ++i) ::unlinkat(dfd, g_names[g_order[i]], 0);
  }
  ::close(dfd);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "signal";
  }
}

// Bounds the header and message. The backtrace is written separately to the descriptor, so a very
// long message is cut here without pushing out the frames.
char g_report[32 * 1024];
void* g_frames[128];

void write_report(const char* message, const char* location) {
  const char* logs = detail::raw_logs_dir();
  if (!logs) return;

  char pending[kPathMax];
  Buf pb{pending, sizeof pending};
  pb.put(logs);
  pb.put("/crashes/pending");
  // The 40 spare bytes cover the file name added later: "/crash-" is 7, the number at most 20,
  // ".txt" 4 and the NUL 1, together 32.
  if (pb.len + 40 >= sizeof pending || !mkdir_p(pending)) return;

  const std::string& thread = current_thread_name();
  Buf r{g_report, sizeof g_report};
  r.put("tarnquill crash report (local file; only sent if you choose to send it)\n");
  r.put("app_version: ");
  r.put(g_version);
  r.put("\nos: linux (");
  r.put(kArch);
  r.put(")\nts_ms: ");
  r.put_u64(wall_ms_raw());
  r.put("\nthread: ");
  r.put(thread.empty() ? "<unnamed>" : thread.c_str());
  r.put("\npanic: ");
  r.put(message ? message : "<non-string panic payload>");
  r.put("\nlocation: ");
  r.put(location ? location : "<unknown>");
  r.put("\nbacktrace:\n");
  // Collects at most 128 return addresses. Turning them into text waits for backtrace_symbols_fd,
  // which writes straight to a descriptor instead of allocating strings.
  int frames = ::backtrace(g_frames, static_cast<int>(sizeof g_frames / sizeof g_frames[0]));

  char file[kPathMax];
  Buf fb{file, sizeof file};
  fb.put(pending);
  fb.put("/crash-");
  fb.put_u64(wall_ms_raw());
  fb.put(".txt");
  int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) {
    // Assemble the report in memory and copy it to the file in one go, so a reader never
    // sees a report without its backtrace.
    int mem = ::memfd_create("tq-crash", MFD_CLOEXEC);
    // Without a memory file the report goes directly into the target file.
    int out = mem >= 0 ? mem : fd;
    (void)fs::write_all_fd(out, std::string_view(g_report, r.len));
    ::backtrace_symbols_fd(g_frames, frames, out);
    (void)fs::write_all_fd(out, "\n");
    if (mem >= 0) {
      // The writes moved the offset to the end of the memory file, so the current position is its
      // size.
      off_t size = ::lseek(mem, 0, SEEK_CUR);
      off_t from = 0;
      while (from < size) {
        // sendfile reads from the offset in from and advances it, so the end position left by the
        // writes does not matter and a short copy continues where it stopped.
        ssize_t n = ::sendfile(fd, mem, &from, static_cast<size_t>(size - from));
        if (n <= 0) break;
      }
      ::close(mem);
    }
    ::close(fd);
  }
  // Pruning after the write counts the new report among those kept.
  prune_raw(pending, kPendingKeep);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  if (!t_reported) {
    t_reported = true;
    char msg[96];
    Buf m{msg, sizeof msg};
    m.put("fatal signal ");
    m.put(signal_name(sig));
    // si_addr is the faulting address for the other signals handled here; an abort has no such
    // address.
    if (sig != SIGABRT && info) {
      m.put(" at address ");
      m.put_hex(reinterpret_cast<uintptr_t>(info->si_addr));
    }
    crash_handler(msg, nullptr);
  }
  // Hand over to whatever was there before (normally the default action: the process
  // ends by this signal). For a fault, returning re-runs the instruction under that
  // handler; for a raised signal, the raise below delivers it once we return.
  ::sigaction(sig, &g_previous[sig], nullptr);
  ::raise(sig);
}

// Rethrows the active exception to learn its type and text, writes the report, then passes control
// to the earlier terminate handler. An exception that is neither a std::exception, a std::string
// nor a C string leaves message null, and the report shows its placeholder.
void on_terminate() {
  const char* message = "terminate called without an active exception";
  // Declared outside the try block because message points into it until crash_handler has
  // returned.
  std::string text;
  if (auto ep = std::current_exception()) {
    message = nullptr;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      text = e.what();
      message = text.c_str();
    } catch (const std::string& s) {
      text = s;
      message = text.c_str();
    } catch (const char* s) {
      message = s;
    } catch (...) {
    }
  }
  crash_handler(message, nullptr);
  if (g_previous_terminate) g_previous_terminate();
  // Reached when there was no earlier handler or it returned; a terminate handler must not return
  // to its caller.
  std::abort();
}

}  // namespace

void crash_handler(const char* message, const char* location) {
  t_reported = true;
  // Another thread is writing its report: wait for it a little, then give up.
  for (int i = 0; g_busy.test_and_set(std::memory_order_acquire); ++i) {
    // With sleeps of one millisecond this gives up after about two seconds, and this thread's
    // report is dropped.
    if (i > 2000) return;
    struct timespec ts {0, 1'000'000};
    ::nanosleep(&ts, nullptr);
  }
  write_report(message, location);
  g_busy.clear(std::memory_order_release);
}

void create_crash_folders() {
  auto dir = logs_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::create_directories(*dir / "crashes" / "pending", ec);
  std::filesystem::create_directories(*dir / "crashes" / "archived", ec);
}

void install_crash_handler(std::string_view app_version) {
  // exchange lets one caller through. A second installation would save on_fatal_signal as its own
  // predecessor, and handing over would then lead back to it.
  if (g_installed.exchange(true)) return;
  // Keeps at most 127 bytes of the version, leaving room for the NUL.
  size_t n = std::min(app_version.size(), sizeof g_version - 1);
  std::memcpy(g_version, app_version.data(), n);
  g_version[n] = '\0';

  // The first backtrace() loads the unwinder, which allocates: do it now, not in a handler.
  void* warm[2];
  ::backtrace(warm, 2);
  name_main_thread();
  // Threads started by spawn_named get their own stack the same way.
  ensure_alt_signal_stack();

  for (int sig : kSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    // SA_ONSTACK runs the handler on the alternate stack, so a stack overflow can still be
    // reported; SA_SIGINFO supplies the fault address.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &g_previous[sig]);
  }
  g_previous_terminate = std::set_terminate(on_terminate);
}

// The counterpart of prune_raw for ordinary code: it may allocate, so it has no limit on the
// number of files.
void prune_oldest(const std::filesystem::path& folder, size_t keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return;
  std::vector<std::filesystem::path> files;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // A separate error code, so that a file whose type cannot be read is skipped without ending
    // the walk.
    std::error_code sec;
    if (std::filesystem::is_regular_file(it->path(), sec)) files.push_back(it->path());
  }
  if (files.size() <= keep) return;
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.filename().native() < b.filename().native();
  });
  for (size_t i = 0; i < files.size() - keep; ++i) std::filesystem::remove(files[i], ec);
}

Json PendingCrash::to_json() const {
  Json j = Json::object();
  j["file"] = file;
  j["content"] = content;
  return j;
}

Json DiagnosticsSummary::to_json() const {
  Json j = Json::object();
  j["log_path"] = log_path;
  Json errs = Json::array();
  // The qualified name is needed because the member to_json hides the free functions of that name.
  for (const auto& e : recent_errors) errs.push_back(diagnostics::to_json(e));
  j["recent_errors"] = std::move(errs);
  j["pending_crash"] = pending_crash ? pending_crash->to_json() : Json(nullptr);
  j["app_version"] = app_version;
  return j;
}

DiagnosticsSummary diagnostics_summary(std::string_view app_version) {
  DiagnosticsSummary s;
  auto dir = logs_dir();
  // While the folder is unset the panel still shows a path, built from the data folder; no pending
  // report is looked up in that case.
  const std::filesystem::path logs = dir ? *dir : paths::data_dir() / "logs";
  s.log_path = (logs / kLogFileName).string();
  s.recent_errors = recent_errors(20);
  s.app_version = std::string(app_version);
  if (dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(*dir / "crashes" / "pending", ec), end;
    std::optional<std::filesystem::path> first;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      if (!std::filesystem::is_regular_file(it->path(), sec)) continue;
      // Directory order is unspecified, so the smallest name is tracked over the whole walk.
      if (!first || it->path().filename().native() < first->filename().native()) first = it->path();
    }
    if (first) {
      if (auto text = fs::read_file(*first); text.ok()) {
        // A report may carry bytes that are not UTF-8 (an exception's text): show them
        // replaced rather than hide the report.
        s.pending_crash = PendingCrash{first->filename().string(),
                                       text::take_scalars(text::sanitize_utf8(*text), kPendingCrashChars)};
      }
    }
  }
  return s;
}

Status archive_pending_crash(std::string_view file) {
  // These checks keep the name a plain entry of the pending folder, since it is joined to both
  // paths below.
  if (file.find('/') != std::string_view::npos || file.find("..") != std::string_view::npos ||
      file.find('\0') != std::string_view::npos || file.rfind("crash-", 0) != 0)
    return Error("invalid crash file name");
  auto dir = logs_dir();
  if (!dir) return ok();
  const auto archived = *dir / "crashes" / "archived";
  std::error_code ec;
  // rename does not create folders, so the archive must exist first. An error here is left to show
  // up as a failed rename.
  std::filesystem::create_directories(archived, ec);
  const auto from = *dir / "crashes" / "pending" / std::string(file);
  const auto to = archived / std::string(file);
  // rename replaces an archived file of the same name. A report that is no longer pending comes
  // back as the system's error text.
  if (::rename(from.c_str(), to.c_str()) != 0) return Error(std::strerror(errno));
  prune_oldest(archived, kArchivedKeep);
  return ok();
}

}  // namespace tq::diagnostics
