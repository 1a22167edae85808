#pragma once
// Local diagnostics: the error and activation journals (JSON lines in the logs folder),
// the capped-append rule they share with other line files, and crash reports.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::diagnostics {

// ---- Logs folder -------------------------------------------------------------------------

// The process-wide logs folder. Set once at start-up (later calls are ignored and answer
// false); until then every journal write and crash report is skipped. Readable from a
// signal handler.
bool set_logs_dir(const std::filesystem::path& dir);
// The process's log in the logs folder (start-up writes it, the summary and tail read it).
inline constexpr const char* kLogFileName = "tarnquill.log";
std::optional<std::filesystem::path> logs_dir();
// Tests only: replace (or clear, with nullopt) the folder regardless of the once rule.
void reset_logs_dir_for_testing(const std::optional<std::filesystem::path>& dir);
namespace detail {
const char* raw_logs_dir();  // the folder as a C string, for the crash writer
}

// ---- Capped line files -------------------------------------------------------------------

// A line file larger than this is trimmed before the next append (a file of exactly this
// size is left alone).
inline constexpr uint64_t kCapBytes = 524'288;
inline constexpr size_t kJournalKeepLines = 200;

// Appends `line` + "\n" to `path` in one write, creating the file when missing. Before the
// append, a file over kCapBytes that is valid UTF-8 is rewritten to its last `keep_lines`
// lines. Appends and trims of one path are serialised within the process, so concurrent
// callers never interleave or lose lines. Never fails: a failure only loses the line.
void append_capped_line(const std::filesystem::path& path, std::string_view line,
                        size_t keep_lines);

// Splits journal text into lines: "\n" ends a line, a "\r" before it is dropped, a final
// "\n" starts no empty line, an unterminated last piece is a line.
std::vector<std::string_view> split_lines(std::string_view text);

// append_capped_line on a file of the logs folder, keeping 200 lines; nothing while the
// logs folder is unset.
void append_jsonl(std::string_view file_name, std::string_view line);

// ---- Journals ----------------------------------------------------------------------------

inline constexpr const char* kErrorsFile = "errors.jsonl";
inline constexpr const char* kActivationFile = "activation.jsonl";

struct ErrorEntry {
  uint64_t ts_ms = 0;
  std::string source;
  std::string message;
  bool operator==(const ErrorEntry&) const = default;
};
Json to_json(const ErrorEntry& e);
// All three keys required.
Result<ErrorEntry> error_entry_from_json(const Json& j);

struct ActivationEntry {
  uint64_t ts_ms = 0;
  std::string event;
  std::optional<std::string> detail;
};
Json to_json(const ActivationEntry& e);

// The product events the activation journal accepts, in their fixed order.
const std::vector<std::string>& activation_allowlist();

// Up to `limit` characters (Unicode scalars) whole; a longer text is cut to `limit`
// characters and gets "…".
std::string truncate_chars(std::string_view text, size_t limit);

// Journals {ts_ms, source (40 chars), message (2,000 chars)} to errors.jsonl and writes
// "[app-error] source: message" to standard error (line breaks escaped). Cannot fail.
void record_app_error(std::string_view source, std::string_view message);
// Journals an allowlisted event with its detail (120 chars) to activation.jsonl; another
// name answers "event '<name>' is not on the telemetry allowlist" and writes nothing.
Status record_activation_event(std::string_view event, const std::optional<std::string>& detail);

// The entries of the last `count` lines of errors.jsonl that parse, oldest first; empty
// when the file is missing or unreadable.
std::vector<ErrorEntry> recent_errors(size_t count = 20);

// ---- Crash reports -----------------------------------------------------------------------

inline constexpr size_t kPendingKeep = 20;
inline constexpr size_t kArchivedKeep = 40;
inline constexpr size_t kPendingCrashChars = 16'384;

struct PendingCrash {
  std::string file;     // the report's file name
  std::string content;  // its first 16,384 characters
  Json to_json() const;
};

struct DiagnosticsSummary {
  std::string log_path;
  std::vector<ErrorEntry> recent_errors;
  std::optional<PendingCrash> pending_crash;
  std::string app_version;
  Json to_json() const;
};

// logs/crashes/pending and logs/crashes/archived (failures ignored); nothing while the logs
// folder is unset.
void create_crash_folders();

// Installs the crash handler: a terminate handler (uncaught exceptions) and handlers for
// SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL on an alternate stack (the calling thread's,
// and each spawn_named thread's own; call it from the main thread at start-up, which it
// names "main" when unnamed). Each writes a report and then hands
// over to the handler that was installed before. Installing twice changes nothing.
void install_crash_handler(std::string_view app_version);

// Writes "crash-<ms>.txt" into logs/crashes/pending and prunes that folder to 20 files.
// message: the failure text, or null for a failure without text; location: "file:line:col"
// or null. Async-signal-safe; never fails (a failure only loses the report). A thread that
// has written a report writes no second one (an abort after a report stays one report).
void crash_handler(const char* message, const char* location);

// Deletes the regular files of the folder that sort first by name until `keep` are left.
// Subfolders are never touched. Never fails.
void prune_oldest(const std::filesystem::path& folder, size_t keep);

// The diagnostics panel: the log's path, the last 20 journal entries, the oldest pending
// report, the version.
DiagnosticsSummary diagnostics_summary(std::string_view app_version);

// Moves crashes/pending/<file> to crashes/archived and prunes the archive to 40. A name with
// "/", "..", NUL or without the "crash-" prefix is refused with "invalid crash file name".
Status archive_pending_crash(std::string_view file);

}  // namespace tq::diagnostics
