/*
 * Keeps two line-based JSON journals, one of errors and one of product events, in a logs folder
 * whose path is held in a single atomic C string. Recording shortens the texts, builds an entry,
 * turns it into JSON and passes it through append_jsonl to append_capped_line, which trims and
 * then appends under a lock for that path. The folder has to be set first, since append_jsonl
 * drops lines without it. Reading goes the other way: recent_errors splits the file into lines and
 * parses the last ones back into entries.
 */
#include "core/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/clock.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq::diagnostics {

namespace {

// A leaked C string, so a crash handler can read it without locks or allocation.
std::atomic<const char*> g_logs_dir{nullptr};

// Copies size() + 1 bytes to include the terminating NUL. The array comes from new[], so
// set_logs_dir has to release a rejected copy with delete[].
char* dup_path(const std::filesystem::path& p) {
  const std::string s = p.string();
  char* c = new char[s.size() + 1];
  std::memcpy(c, s.c_str(), s.size() + 1);
  return c;
}

// Must run under the path's lock, as in append_capped_line: a line appended between the read and
// the rewrite would be lost.
void trim_if_large(const std::filesystem::path& path, size_t keep_lines) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (static_cast<uint64_t>(st.st_size) <= kCapBytes) return;
  auto text = fs::read_file(path);
  // The lines below are views into this text, so it has to outlive the loop that joins them. A
  // file that cannot be read or is not UTF-8 stays as it is.
  if (!text.ok() || !text::is_valid_utf8(*text)) return;
  auto lines = split_lines(*text);
  // With 250 lines and keep_lines 200 this starts at index 50. With 200 lines or fewer it starts
  // at 0, and the subtraction cannot wrap.
  size_t first = lines.size() > keep_lines ? lines.size() - keep_lines : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    out.append(lines[i]);
    out.push_back('\n');
  }
  // Temp file and rename: a crash mid-trim leaves the old journal, not half of one.
  (void)fs::write_file_atomic(path, out);
}

// Line and newline go into one buffer, and O_APPEND puts each write at the current end of the
// file, whatever its size was when it was opened.
void append_one_write(const std::filesystem::path& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  (void)fs::write_all_fd(fd, buf);
  ::close(fd);
}

// A clock set before 1970 gives a negative time, which the cast would turn into a huge timestamp;
// 0 stands in for it.
uint64_t wall_ms_or_zero() {
  int64_t t = now_ms();
  return t < 0 ? 0 : static_cast<uint64_t>(t);
}

}  // namespace

bool set_logs_dir(const std::filesystem::path& dir) {
  const char* expected = nullptr;
  char* c = dup_path(dir);
  // Only the first caller finds nullptr and publishes its copy. A later caller's copy was never
  // visible to other threads, so it can be freed at once.
  if (g_logs_dir.compare_exchange_strong(expected, c)) return true;
  delete[] c;
  return false;
}

std::optional<std::filesystem::path> logs_dir() {
  const char* c = g_logs_dir.load();
  if (!c) return std::nullopt;
  return std::filesystem::path(c);
}

const char* detail::raw_logs_dir() { return g_logs_dir.load(); }

void reset_logs_dir_for_testing(const std::optional<std::filesystem::path>& dir) {
  g_logs_dir.store(dir ? dup_path(*dir) : nullptr);  // the old string leaks: readers may hold it
}

// The pieces are views into text, which must outlive them. "a\r\n\nb" gives "a", "" and "b"; empty
// text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // The "\r" rule applies just to lines ended by "\n"; an unterminated last piece is kept
      // whole.
      out.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

void append_capped_line(const std::filesystem::path& path, std::string_view line,
                        size_t keep_lines) {
  // One lock per file: appends never interleave and none is lost while a trim rewrites.
  std::lock_guard<std::mutex> g(fs::path_lock(path));
  // Trimming comes first, so the new line is not counted in keep_lines: after a trim to 200 lines
  // the file holds 201. One append may also take the file past the cap until the next call.
  trim_if_large(path, keep_lines);
  append_one_write(path, line);
}

void append_jsonl(std::string_view file_name, std::string_view line) {
  auto dir = logs_dir();
  if (!dir) return;
  append_capped_line(*dir / std::string(file_name), line, kJournalKeepLines);
}

Json to_json(const ErrorEntry& e) {
  Json j = Json::object();
  j["ts_ms"] = e.ts_ms;
  j["source"] = e.source;
  j["message"] = e.message;
  return j;
}

Result<ErrorEntry> error_entry_from_json(const Json& j) {
  if (!j.is_object()) return Error("expected an object");
  auto ts = j.find("ts_ms");
  if (ts == j.end()) return Error("missing field `ts_ms`");
  // A negative or fractional timestamp is refused here rather than converted by get below.
  if (!ts->is_number_unsigned()) return Error("invalid type for `ts_ms`");
  ErrorEntry e;
  e.ts_ms = ts->get<uint64_t>();
  TQ_TRY_ASSIGN(e.source, json::get_string(j, "source"));
  TQ_TRY_ASSIGN(e.message, json::get_string(j, "message"));
  return e;
}

Json to_json(const ActivationEntry& e) {
  Json j = Json::object();
  j["ts_ms"] = e.ts_ms;
  j["event"] = e.event;
  j["detail"] = e.detail ? Json(*e.detail) : Json(nullptr);
  return j;
}

const std::vector<std::string>& activation_allowlist() {
  static const std::vector<std::string> names = {
      "app_first_open",
      "onboarding_step_viewed",
      "onboarding_step_completed",
      "onboarding_step_skipped",
      "onboarding_completed",
      "permission_result",
      "model_download_completed",
      "calendar_connect_result",
      "tray_first_close_notice_shown",
      "first_recording_started",
      "first_note_completed",
      "session_recovery_offered",
      "session_recovery_result",
      "roster_source",
      "mute_guard_fired",
      "mute_guard_snoozed",
      "mute_guard_disabled",
      "follow_up_drafted",
      "receipt_exported",
      "dictionary_seeded",
      "dictionary_bias_applied",
      "network_meter_opened",
      "network_meter_unlabeled",
      "retro_record_armed",
      "retro_record_disarmed",
      "retro_capture_used",
  };
  return names;
}

// Counts scalars, not bytes, so a multi-byte character is not split. With limit 40, a text of 41
// scalars becomes 40 plus the ellipsis, 41 in total.
std::string truncate_chars(std::string_view text, size_t limit) {
  if (text::scalar_count(text) <= limit) return std::string(text);
  return text::take_scalars(text, limit) + "\u2026";
}

void record_app_error(std::string_view source, std::string_view message) {
  ErrorEntry e{wall_ms_or_zero(), truncate_chars(source, 40), truncate_chars(message, 2000)};
  append_jsonl(kErrorsFile, json::dump(to_json(e)));
  // The log line escapes line breaks, so a message cannot forge further lines.
  log("[app-error] ", "{}: {}", e.source, e.message);
}

Status record_activation_event(std::string_view event, const std::optional<std::string>& detail) {
  const auto& names = activation_allowlist();
  // The check comes before the entry is built, so a refused name leaves no trace in the journal.
  if (std::find(names.begin(), names.end(), event) == names.end())
    return make_error("event '{}' is not on the telemetry allowlist", event);
  ActivationEntry e{wall_ms_or_zero(), std::string(event), std::nullopt};
  if (detail) e.detail = truncate_chars(*detail, 120);
  append_jsonl(kActivationFile, json::dump(to_json(e)));
  return ok();
}

std::vector<ErrorEntry> recent_errors(size_t count) {
  std::vector<ErrorEntry> out;
  auto dir = logs_dir();
  if (!dir) return out;
  auto text = fs::read_file(*dir / kErrorsFile);
  if (!text.ok() || !text::is_valid_utf8(*text)) return out;
  auto lines = split_lines(*text);
  // count limits lines, not entries: with 30 lines and count 20 reading starts at line index 10,
  // and if two of those lines do not parse the answer has 18 entries.
  size_t first = lines.size() > count ? lines.size() - count : 0;
  for (size_t i = first; i < lines.size(); ++i) {
    auto j = json::parse_strict(lines[i]);
    if (!j.ok()) continue;
    auto e = error_entry_from_json(*j);
    if (e.ok()) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace tq::diagnostics
