/*
 * Gets participant names out of a PNG by writing it to a temporary file, running pexorin on that
 * file and cleaning up what it prints. The roster and tile readers follow the same path: check the
 * model files, stage the image, run, drop the image, then interpret the answer. Failures travel
 * back as errors, while an answer without a name is an ordinary empty result. RingTracker stands
 * apart from this and holds the only state kept between reads: should_read is asked before a tile
 * is read, and record must follow the read for its answer to mean anything.
 */
#include "awareness/vlm.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "core/sidecar.hpp"
#include "platform/child.hpp"
#include "platform/paths.hpp"
#include "speakers/speaker_id.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tq::vlm {

namespace {

// The SplitMix64 finaliser. Each step can be inverted, so two different inputs never give the same
// output, and a small change of input spreads over all 64 bits.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// A hash keyed once per process, so names cannot be guessed ahead.
uint64_t temp_name_hash(uint64_t len, uint64_t ns) {
  // A function-local static is initialised on the first call, once even if several threads arrive
  // together, so later names in this process share the key.
  static const uint64_t key = [] {
    auto b = random::bytes(8);
    uint64_t k = 0;
    std::memcpy(&k, b.data(), 8);
    return k;
  }();
  return mix(key ^ mix(len ^ mix(ns)));
}

// Runs before the image is staged, so a missing model leaves no picture on disk. The error_code
// overload makes an unreadable path count as missing instead of throwing.
Status check_model_files(const std::filesystem::path& model, const std::filesystem::path& projector) {
  std::error_code ec;
  if (!std::filesystem::exists(model, ec))
    return make_error("VLM model not found at {} (not downloaded yet?)", text::debug_quote(model.string()));
  if (!std::filesystem::exists(projector, ec))
    return make_error("VLM mmproj not found at {} (not downloaded yet?)", text::debug_quote(projector.string()));
  return ok();
}

// Skips blank lines: "\r\n\nload failed\r\nmore" gives "load failed". The result is empty when
// there is no other text, and indentation is kept.
std::string first_stderr_line(std::string_view err) {
  while (!err.empty()) {
    size_t nl = err.find('\n');
    std::string_view line = err.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::trim(line).empty()) return text::sanitize_utf8(line);
    if (nl == std::string_view::npos) break;
    err.remove_prefix(nl + 1);
  }
  return {};
}

// Removes one list marker at most. "- Ana" and "12) Ana" both become "Ana", but "3.Ana" stays
// whole because a number counts as a marker only with a blank after its dot or bracket.
std::string_view strip_marker(std::string_view piece) {
  for (std::string_view m : {"- ", "* ", "\u2022 ", "\u2022\t"}) {
    if (piece.substr(0, m.size()) == m) return text::trim_start(piece.substr(m.size()));
  }
  size_t i = 0;
  while (i < piece.size() && piece[i] >= '0' && piece[i] <= '9') ++i;
  if (i > 0 && i + 1 < piece.size() && (piece[i] == ')' || piece[i] == '.') &&
      (piece[i + 1] == ' ' || piece[i + 1] == '\t'))
    return text::trim_start(piece.substr(i + 1));
  return piece;
}

}  // namespace

Result<std::string> run_ocr(const std::filesystem::path& image, std::string_view prompt,
                            const std::filesystem::path& model, const std::filesystem::path& projector,
                            int64_t timeout_ms) {
  TQ_TRY_ASSIGN(auto program, sidecar::resolve_path(std::nullopt, "pexorin"));
  platform::RunOptions o;
  o.timeout_ms = timeout_ms;
  auto run = platform::run({program.string(), "-m", model.string(), "--mmproj", projector.string(), "--image",
                            image.string(), "-p", std::string(prompt), "-ngl", "99", "--temp", "0"},
                           "", o);
  // This branch covers a run that gave no exit status, either through the time limit or another
  // failure. A program that ran and exited badly is handled below, with its own stderr.
  if (!run.ok()) {
    if (platform::is_timeout(run.error())) return Error("pexorin sidecar timed out");
    const auto& ph = run.error().phrases();
    return Error(ph.empty() ? std::string("unknown error") : ph.back())
        .context("spawn pexorin sidecar at {}", text::debug_quote(program.string()));
  }
  if (!run->status.success())
    return make_error("pexorin sidecar failed ({}): {}", platform::describe(run->status), first_stderr_line(run->err));
  return text::sanitize_utf8(run->out);
}

Result<TempImage> stage_temp_image(const std::vector<uint8_t>& png) {
  const uint64_t ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // $TMPDIR as given: a folder that is missing must fail the staging, not move it elsewhere.
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  const std::filesystem::path dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
  const auto path = dir / fmt::format("tarnquill-vlm-{:016x}.png", temp_name_hash(png.size(), ns));
  // O_EXCL makes an existing file or symbolic link of that name an error, so nothing is
  // overwritten or followed. Mode 0600 keeps the meeting picture from other users.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error(std::strerror(errno)).context("create temp crop {}", text::debug_quote(path.string()));
  // Taken before writing, so a failed write also removes the file.
  TempImage guard(path);
  bool written = fs::write_all_fd(fd, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  // close may overwrite errno, so the write's reason is saved first.
  int e = errno;
  ::close(fd);
  if (!written) return Error(std::strerror(e)).context("write temp crop bytes");
  return guard;
}

// Rectangles are x, y, width, height. Two 100x100 squares 30 apart share 7000 of 13000, about
// 0.54, and match; 40 apart they share 6000 of 14000, about 0.43, and do not.
bool rects_overlap(const vision::Rect& a, const vision::Rect& b) {
  const float iw = std::max(0.0f, std::min(a[0] + a[2], b[0] + b[2]) - std::max(a[0], b[0]));
  const float ih = std::max(0.0f, std::min(a[1] + a[3], b[1] + b[3]) - std::max(a[1], b[1]));
  const float inter = iw * ih;
  const float uni = std::max(a[2], 0.0f) * std::max(a[3], 0.0f) + std::max(b[2], 0.0f) * std::max(b[3], 0.0f) - inter;
  // The first test also prevents a division by zero when both rectangles are empty; those never
  // match.
  return uni > 0 && inter / uni >= 0.5f;
}

std::vector<std::string> parse_roster_answer(std::string_view answer) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  size_t start = 0;
  // Runs one step past the end so that the end acts as a separator and the last name is not lost.
  for (size_t i = 0; i <= answer.size(); ++i) {
    if (i < answer.size() && answer[i] != '\n' && answer[i] != ',' && answer[i] != ';') continue;
    std::string_view piece = strip_marker(text::trim(answer.substr(start, i - start)));
    start = i + 1;
    if (piece.empty() || text::ascii_lower(piece) == "none") continue;
    auto clean = speaker_id::sanitize_name(piece);
    if (!clean) continue;
    // Case is ignored and the first spelling wins: "1. Ana\n- Bob, ana" yields Ana and Bob,
    // provided sanitize_name leaves them as they are.
    if (!seen.insert(text::to_lower(*clean)).second) continue;
    names.push_back(std::move(*clean));
  }
  return names;
}

Result<std::vector<std::string>> read_roster_names(const std::vector<uint8_t>& png,
                                                   const std::filesystem::path& model,
                                                   const std::filesystem::path& projector, int64_t timeout_ms) {
  TQ_TRY(check_model_files(model, projector));
  auto staged = stage_temp_image(png);
  if (!staged.ok()) return std::move(staged).error().context("stage VLM roster frame to temp file");
  std::string answer;
  {
    // The guard lives only in this block, so the file goes as soon as the run ends, also when
    // TQ_TRY_ASSIGN returns early.
    TempImage image = std::move(staged).value();
    TQ_TRY_ASSIGN(answer, run_ocr(image.path(), kRosterPrompt, model, projector, timeout_ms));
  }
  return parse_roster_answer(answer);
}

// Takes the whole trimmed answer as one name. Unlike the roster path it neither splits it nor
// passes it through sanitize_name.
Result<std::optional<std::string>> read_tile_name(const std::vector<uint8_t>& png,
                                                  const std::filesystem::path& model,
                                                  const std::filesystem::path& projector, int64_t timeout_ms) {
  TQ_TRY(check_model_files(model, projector));
  auto staged = stage_temp_image(png);
  if (!staged.ok()) return std::move(staged).error().context("stage VLM crop to temp file");
  std::string answer;
  {
    TempImage image = std::move(staged).value();
    TQ_TRY_ASSIGN(answer, run_ocr(image.path(), kTilePrompt, model, projector, timeout_ms));
  }
  std::string_view t = text::trim(answer);
  if (t.empty() || text::ascii_lower(t) == "none") return std::optional<std::string>{};
  return std::optional<std::string>(std::string(t));
}

// Says no only when the ring is still on the same tile, the last two reads gave the same name
// ignoring ASCII case, and under a minute has passed. With "Ana" read twice, the second time at
// 10,000 ms, the next read is due at 70,000.
bool RingTracker::should_read(const vision::Rect& rect, int64_t t) const {
  if (!last_rect_) return true;
  if (!rects_overlap(*last_rect_, rect)) return true;
  if (reads_.size() < 2) return true;
  if (!reads_[0] || !reads_[1]) return true;
  if (reads_[0]->size() != reads_[1]->size() || text::ascii_lower(*reads_[0]) != text::ascii_lower(*reads_[1]))
    return true;
  if (!last_read_ms_) return true;
  return std::max<int64_t>(0, t - *last_read_ms_) >= 60'000;
}

void RingTracker::record(const vision::Rect& rect, const std::optional<std::string>& name, int64_t t) {
  // A ring on another tile starts afresh, otherwise names of two people would be compared as if
  // they were one.
  if (!(last_rect_ && rects_overlap(*last_rect_, rect))) reads_.clear();
  // Updated on every read, so a slowly drifting tile is compared with its latest place, not its
  // first.
  last_rect_ = rect;
  const bool had_two = reads_.size() == 2;
  reads_.push_back(name);
  if (had_two) reads_.erase(reads_.begin());
  last_read_ms_ = std::max<int64_t>(0, t);
}

}  // namespace tq::vlm
