/*
 * Sends capture commands to a helper process and turns its one-line JSON answers into typed
 * results. Each capture call builds a command line and passes it to request(), which starts the
 * helper if none runs, writes the command, lets read_line() collect one answer and has
 * parse_raw_result() check it. The running helper, the bytes read beyond the last answer and the
 * start time behind t_ms form one state, which drop() clears together. Answers carry no identifier
 * and are matched to commands by order alone, so one request must finish before the next begins.
 */
#include "awareness/vision.hpp"

#include <limits>
#include <thread>

#include "core/netmeter.hpp"
#include "platform/child.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tq::vision {

namespace {

// The 64th bracket open at once still passes; the 65th makes too_deep() reject the line.
constexpr size_t kMaxDepth = 64;
constexpr size_t kQuoteScalars = 200;
// Once more than 65,536 bytes are pending without a newline they are logged as they are, so a
// helper that never ends its line cannot make the buffer grow without limit.
constexpr size_t kStderrLineCap = 64 * 1024;

// The four numbers are left, top, width and height, the order in which keep_name() reads them.
Json rect_json(const Rect& r) {
  Json a = Json::array();
  for (float f : r) a.push_back(json::from_f32(f));
  return a;
}

// An absent text becomes JSON null, so the key is still written and readers find the same set of
// keys in each object.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }

// Typed reads of one member. `required` members fail when missing or null; the others give
// nothing then. A present value of the wrong type always fails.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  // The pointer leads into `obj`, so it may be used only while that object is alive and unchanged.
  return &*it;
}

Error bad(std::string_view key, std::string_view what) { return make_error("field `{}`: {}", key, what); }

Result<std::optional<std::string>> opt_string(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return bad(key, "expected a string");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> opt_bool(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::optional<bool>{};
  if (!v->is_boolean()) return bad(key, "expected a boolean");
  return std::optional<bool>(v->get<bool>());
}

// Integers are accepted as well as fractions. The value is read as a double and then narrowed, so
// digits beyond float precision are lost.
Result<float> f32_of(const Json& v, std::string_view key) {
  if (!v.is_number()) return bad(key, "expected a number");
  return static_cast<float>(v.get<double>());
}

Result<std::optional<float>> opt_f32(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::optional<float>{};
  TQ_TRY_ASSIGN(float f, f32_of(*v, key));
  return std::optional<float>(f);
}

Result<std::optional<uint32_t>> opt_u32(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::optional<uint32_t>{};
  // The value is compared at 64 bits before it is narrowed, because a direct cast would wrap:
  // 4294967296 would turn into 0. Negative numbers and fractions such as 1.0 are not unsigned
  // integers and fail below.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
    return std::optional<uint32_t>(static_cast<uint32_t>(v->get<uint64_t>()));
  return bad(key, "expected an unsigned 32-bit integer");
}

Result<std::optional<int64_t>> opt_i64(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::optional<int64_t>{};
  // Unsigned values are handled first because is_number_integer() is true for them too. Without
  // the range check 9223372036854775808, one above the signed maximum, would come out negative.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return bad(key, "expected a signed 64-bit integer");
    return std::optional<int64_t>(static_cast<int64_t>(v->get<uint64_t>()));
  }
  if (v->is_number_integer()) return std::optional<int64_t>(v->get<int64_t>());
  return bad(key, "expected a signed 64-bit integer");
}

Result<Rect> rect_of(const Json& v, std::string_view key) {
  // Shorter and longer arrays are refused rather than padded or cut. An error in one element is
  // reported under the key of the whole rectangle.
  if (!v.is_array() || v.size() != 4) return bad(key, "expected an array of 4 numbers");
  Rect r{};
  for (size_t i = 0; i < 4; ++i) {
    TQ_TRY_ASSIGN(r[i], f32_of(v[i], key));
  }
  return r;
}

Result<std::optional<Rect>> opt_rect(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::optional<Rect>{};
  TQ_TRY_ASSIGN(Rect r, rect_of(*v, key));
  return std::optional<Rect>(r);
}

// Each field may be missing, so an empty object gives a window with nothing set. A field of the
// wrong type fails the window and, through parse_raw_result(), the entire answer.
Result<RawWindow> window_from_json(const Json& j) {
  if (!j.is_object()) return bad("window", "expected an object");
  RawWindow w;
  TQ_TRY_ASSIGN(w.app, opt_string(j, "app"));
  TQ_TRY_ASSIGN(w.title, opt_string(j, "title"));
  TQ_TRY_ASSIGN(w.display_index, opt_u32(j, "display_index"));
  TQ_TRY_ASSIGN(w.display_count, opt_u32(j, "display_count"));
  TQ_TRY_ASSIGN(w.display_is_main, opt_bool(j, "display_is_main"));
  TQ_TRY_ASSIGN(w.display_id, opt_i64(j, "display_id"));
  TQ_TRY_ASSIGN(w.window_area, opt_i64(j, "window_area"));
  TQ_TRY_ASSIGN(w.window_score, opt_f32(j, "window_score"));
  TQ_TRY_ASSIGN(w.window_locked, opt_bool(j, "window_locked"));
  return w;
}

// Brackets open at once, outside strings: the parser would follow any depth.
bool too_deep(std::string_view s) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : s) {
    // Brackets within a string do not nest, so they are skipped. `escaped` covers the one
    // character after a backslash, which keeps an escaped quote from ending the string early.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closing bracket at depth zero never gets here, as the unsigned counter would wrap. Such
      // malformed text is left for the parser to refuse.
      --depth;
    }
  }
  return false;
}

std::string quote_line(std::string_view line) {
  // Length is counted in Unicode scalars, so the cut cannot split a multi-byte character. A line
  // of 250 scalars is quoted as its first 200 and an ellipsis.
  if (text::scalar_count(line) <= kQuoteScalars) return std::string(line);
  return text::take_scalars(line, kQuoteScalars) + "\u2026";
}

// Folds a label for comparison with the app names in keep_name(): lower case, digits that resemble
// letters replaced, and spaces, punctuation and other digits left out. "Z00M" gives "zoom" and
// "Microsoft Teams" gives "microsoftteams".
std::string fold_label(std::string_view s) {
  std::string out;
  for (char32_t c : text::decode_utf8(text::to_lower(s))) {
    switch (c) {
      case U'0': out.push_back('o'); continue;
      case U'1': out.push_back('l'); continue;
      case U'5': out.push_back('s'); continue;
      case U'8': out.push_back('b'); continue;
      default: break;
    }
    // Letters outside ASCII are kept so that a name written in another script does not shrink to
    // nothing or to a stray app label.
    if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) out.push_back(static_cast<char>(c));
    else if (c >= 0xAA && text::is_alphabetic(c)) text::append_utf8(out, c);
  }
  return out;
}

// Runs on a detached thread until stderr ends or a read fails. It holds its own reference to the
// child, so the Child object stays alive here even after drop() has let go of it.
void forward_stderr(std::shared_ptr<platform::Child> child) {
  std::string pending;
  auto flush = [&](std::string_view line) { log("[quorvane] ", "{}", text::trim_end(line)); };
  for (;;) {
    auto chunk = child->read(platform::Stream::Stderr, 8192);
    if (!chunk.ok() || chunk->empty()) break;
    pending += *chunk;
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      flush(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
    }
    // Checked after the complete lines have been taken out, so only an unfinished line counts.
    // With reads of at most 8192 bytes the buffer stays below 65,536 + 8192 + 1 bytes.
    if (pending.size() > kStderrLineCap) {
      flush(pending);
      pending.clear();
    }
  }
  // The last line may come without a newline before the stream ends.
  if (!pending.empty()) flush(pending);
  child->close_stream(platform::Stream::Stderr);
}

// A picture that does not decode is logged and treated as no picture, so the rest of the answer
// can still be used.
std::optional<std::vector<uint8_t>> decode_image(const std::string& b64, std::string_view tag,
                                                 std::string_view what) {
  auto bytes = base64::decode_standard(b64);
  if (bytes.ok()) return std::move(bytes).value();
  log(tag, "{} base64 decode failed (ignored): {}", what, bytes.error().message());
  return std::nullopt;
}

}  // namespace

// ---- JSON forms ----

Json to_json(const NameObservation& n) {
  Json j = Json::object();
  j["text"] = n.text;
  j["confidence"] = json::from_f32(n.confidence);
  j["bbox"] = rect_json(n.bbox);
  j["tile"] = rect_json(n.tile);
  j["highlight_score"] = json::from_f32(n.highlight_score);
  j["highlighted"] = n.highlighted;
  j["source"] = n.source;
  return j;
}

Json to_json(const VisionObservation& o) {
  Json names = Json::array();
  for (const auto& n : o.names) names.push_back(to_json(n));
  Json j = Json::object();
  j["t_ms"] = o.t_ms;
  j["window_app"] = opt_text(o.window_app);
  j["window_title"] = opt_text(o.window_title);
  j["names"] = std::move(names);
  return j;
}

Json to_json(const SlideObservation& s) {
  Json j = Json::object();
  j["t_ms"] = s.t_ms;
  j["window_app"] = opt_text(s.window_app);
  j["window_title"] = opt_text(s.window_title);
  j["text"] = s.text;
  return j;
}

// Text, confidence, bbox and highlighted are required. A missing tile becomes an all-zero
// rectangle, which readers can recognise by its zero width, a missing score becomes 0 and a
// missing source becomes "ocr".
Result<NameObservation> name_from_json(const Json& j) {
  if (!j.is_object()) return Error("name: expected an object");
  NameObservation n;
  const Json* text = member(j, "text");
  if (!text || !text->is_string()) return bad("text", "expected a string");
  n.text = text->get<std::string>();
  const Json* conf = member(j, "confidence");
  if (!conf) return bad("confidence", "missing");
  TQ_TRY_ASSIGN(n.confidence, f32_of(*conf, "confidence"));
  const Json* bbox = member(j, "bbox");
  if (!bbox) return bad("bbox", "missing");
  TQ_TRY_ASSIGN(n.bbox, rect_of(*bbox, "bbox"));
  TQ_TRY_ASSIGN(auto tile, opt_rect(j, "tile"));
  n.tile = tile.value_or(Rect{});
  TQ_TRY_ASSIGN(auto score, opt_f32(j, "highlight_score"));
  n.highlight_score = score.value_or(0.0f);
  const Json* hl = member(j, "highlighted");
  if (!hl || !hl->is_boolean()) return bad("highlighted", "expected a boolean");
  n.highlighted = hl->get<bool>();
  TQ_TRY_ASSIGN(auto source, opt_string(j, "source"));
  n.source = source.value_or("ocr");
  if (n.source != "ocr" && n.source != "vlm") return bad("source", "expected \"ocr\" or \"vlm\"");
  return n;
}

Result<RawResult> parse_raw_result(std::string_view line) {
  // The depth is checked before parsing, since the parser itself sets no limit and would use more
  // stack with each level.
  if (too_deep(line)) return make_error("nested deeper than {}", kMaxDepth);
  TQ_TRY_ASSIGN(Json j, json::parse_strict(line));
  if (!j.is_object()) return Error("expected an object");
  RawResult r;
  const Json* ok = member(j, "ok");
  // `ok` has no default: an answer without it is malformed, which is different from an answer that
  // reports a failure.
  if (!ok || !ok->is_boolean()) return bad("ok", "expected a boolean");
  r.ok = ok->get<bool>();
  TQ_TRY_ASSIGN(r.error, opt_string(j, "error"));
  if (const Json* w = member(j, "window")) {
    TQ_TRY_ASSIGN(auto win, window_from_json(*w));
    r.window = std::move(win);
  }
  if (const Json* names = member(j, "names")) {
    if (!names->is_array()) return bad("names", "expected an array");
    std::vector<NameObservation> list;
    // One malformed entry fails the whole answer; no partial list is returned. A missing or null
    // `names` leaves r.names unset, while an empty array gives an empty list.
    for (const Json& n : *names) {
      TQ_TRY_ASSIGN(auto obs, name_from_json(n));
      list.push_back(std::move(obs));
    }
    r.names = std::move(list);
  }
  TQ_TRY_ASSIGN(r.text, opt_string(j, "text"));
  TQ_TRY_ASSIGN(r.ring_crop, opt_string(j, "ring_crop"));
  TQ_TRY_ASSIGN(r.ring_rect, opt_rect(j, "ring_rect"));
  TQ_TRY_ASSIGN(r.ring_score, opt_f32(j, "ring_score"));
  TQ_TRY_ASSIGN(r.full_frame, opt_string(j, "full_frame"));
  return r;
}

bool keep_name(const NameObservation& n) {
  static const char* const kApps[] = {"zoom",       "webex",       "teams",     "microsoftteams",
                                      "googlemeet", "meet",        "skype",     "gotomeeting",
                                      "bluejeans",  "whereby",     "ciscowebex"};
  // The whole folded label must equal an app name, so "Zoom" is dropped but "Zoom Smith" stays. A
  // label that folds to nothing skips this test and is judged by its position alone.
  const std::string folded = fold_label(n.text);
  if (!folded.empty())
    for (const char* app : kApps)
      if (folded == app) return false;
  // Only the centre of the box counts. A box at left 0.8, top 0.9, width 0.1, height 0.04 has its
  // centre at 0.85 and 0.92, beyond both limits, and is dropped; with top 0.5 the centre is at
  // 0.52 and it is kept.
  if (n.bbox[0] + n.bbox[2] / 2 < 0.75f) return true;
  return n.bbox[1] + n.bbox[3] / 2 < 0.88f;
}

// The closing newline is what ends a command. "CAPTURE" with the query "Weekly\nSync" gives
// "CAPTURE Weekly Sync" and a newline; a missing or empty query gives the kind alone, without a
// trailing blank.
std::string command_line(std::string_view kind, const std::optional<std::string>& query) {
  std::string line(kind);
  if (query && !query->empty()) {
    line.push_back(' ');
    for (char c : *query) line.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
  line.push_back('\n');
  return line;
}

// ---- the client ----

Quorvane::Quorvane() : Quorvane(QuorvaneOptions{}) {}

Quorvane::Quorvane(QuorvaneOptions opts) : opts_(std::move(opts)) {
  // An empty std::function would throw when called, so one is filled in here. This clock only sets
  // t_ms; the answer deadline in read_line() reads the system's clock directly.
  if (!opts_.mono_ms) opts_.mono_ms = [] { return ::tq::mono_ms(); };
}

// The helper is left to run: closing our pipe ends (the Child's destructor) ends its input.
Quorvane::~Quorvane() = default;

int Quorvane::pid() const { return child_ ? child_->pid() : -1; }

// Ends the current helper and resets all that belongs to it, so that the next request() starts
// from nothing. The wait has no time limit: pass false only when the helper is known to have
// exited.
void Quorvane::drop(bool kill_first) {
  if (!child_) return;
  child_->close_stdin();
  child_->close_stream(platform::Stream::Stdout);
  if (kill_first) (void)child_->kill();
  (void)child_->wait();
  child_.reset();
  spawned_at_.reset();
  buffer_.clear();
}

void Quorvane::stop() {
  if (!child_) return;
  child_->close_stdin();
  child_->close_stream(platform::Stream::Stdout);
  // A helper that ignores the end of its input must not hold the vision lock forever.
  auto st = child_->wait_for(opts_.exit_wait_ms);
  // A failed wait and a wait that ran out both count as still running, so both take the killing
  // path.
  if (!st.ok() || !st->has_value()) {
    log("[vision] ", "quorvane did not exit after its input closed; killing it");
    drop(true);
    return;
  }
  drop(false);
}

void Quorvane::kill() { drop(true); }

// Empties the kept results without touching the helper, so t_ms goes on counting. With `slides`
// empty, the next slide is stored even if its text equals the last one before the clear.
void Quorvane::clear() {
  observations.clear();
  slides.clear();
}

Result<std::optional<std::string>> Quorvane::read_line() {
  // One deadline covers the whole answer, so a helper that trickles out bytes cannot extend it.
  const int64_t deadline = mono_ms() + opts_.answer_timeout_ms;
  size_t scanned = 0;
  for (;;) {
    size_t nl = buffer_.find('\n', scanned);
    // Bytes after the newline stay in buffer_ and are looked at first on the next call.
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      return std::optional<std::string>(std::move(line));
    }
    // What has been searched holds no newline, so the next search begins at the new bytes. Large
    // inline pictures would otherwise be scanned again after each chunk.
    scanned = buffer_.size();
    // Only unfinished lines are measured here; a line whose newline has already arrived was
    // returned above.
    if (buffer_.size() > opts_.max_line_bytes) {
      drop(true);
      return make_error("answer longer than {} bytes", opts_.max_line_bytes).context("read vision result");
    }
    int64_t left = deadline - mono_ms();
    if (left <= 0) {
      drop(true);
      return Error("vision sidecar timed out");
    }
    auto chunk = child_->read_for(platform::Stream::Stdout, left, 65536);
    if (!chunk.ok()) return std::move(chunk).error().context("read vision result");
    if (!chunk->has_value()) continue;  // the deadline check above ends it
    // An empty chunk is the end of the stream. Bytes still pending are handed out as a last line
    // without a newline; with nothing pending, the empty optional tells request() that the helper
    // has closed.
    if ((*chunk)->empty()) {
      if (buffer_.empty()) return std::optional<std::string>{};
      std::string line = std::move(buffer_);
      buffer_.clear();
      return std::optional<std::string>(std::move(line));
    }
    buffer_ += **chunk;
  }
}

Result<Quorvane::Answer> Quorvane::request(std::string_view command, const std::string& program) {
  if (!child_) {
    platform::ChildOptions o{platform::Stdio::Pipe, platform::Stdio::Pipe, platform::Stdio::Pipe, {}};
    auto c = platform::Child::spawn({program}, o);
    if (!c.ok()) {
      // Only the last phrase of the spawn error is kept, and the context then names the program.
      const auto& ph = c.error().phrases();
      return Error(ph.empty() ? std::string("unknown error") : ph.back())
          .context("spawn vision sidecar {}", text::debug_quote(program));
    }
    // Ownership is shared because the detached stderr thread uses the child independently of this
    // object. Stderr is a pipe, so something has to drain it or a talkative helper could block
    // once it is full.
    child_ = std::make_shared<platform::Child>(std::move(c).value());
    netmeter::register_child_pid(static_cast<int32_t>(child_->pid()));
    try {
      std::thread(forward_stderr, child_).detach();
    } catch (...) {
      // No thread to spare: the helper's stderr goes unread.
    }
    // Both are reset with each new helper: no bytes of an earlier one may be read as its answer,
    // and t_ms counts from its start.
    buffer_.clear();
    spawned_at_ = opts_.mono_ms();
  }

  if (auto w = child_->write_stdin(command); !w.ok()) {
    // The helper is gone (or stopped reading): the next request starts a new one.
    drop(true);
    return std::move(w).error().context("write command");
  }

  TQ_TRY_ASSIGN(auto line, read_line());
  if (!line) {
    drop(true);
    return Error("vision sidecar closed unexpectedly");
  }
  // The line has already been taken from the buffer, so after this error, a parse error or a
  // reported capture failure the helper can be kept and the next request reads the next line.
  if (!text::is_valid_utf8(*line))
    return Error("stream did not contain valid UTF-8").context("read vision result");
  const std::string_view trimmed = text::trim(*line);
  auto parsed = parse_raw_result(trimmed);
  if (!parsed.ok()) return std::move(parsed).error().context("parse vision result: {}", quote_line(trimmed));
  if (!parsed->ok) return Error(parsed->error.value_or("vision capture failed"));
  Answer a;
  a.result = std::move(parsed).value();
  // Read after the answer has arrived, so the time includes the capture itself and, on the first
  // request, the wait for the helper to get going.
  a.elapsed_ms = spawned_at_ ? opts_.mono_ms() - *spawned_at_ : 0;
  return a;
}

Result<CaptureResult> Quorvane::capture(const std::optional<std::string>& query, const std::string& program) {
  TQ_TRY_ASSIGN(Answer a, request(command_line("CAPTURE", query), program));
  RawResult& r = a.result;
  CaptureResult out;
  // value_or() yields a separate list that lives as long as the loop, so its entries can be moved
  // out.
  for (auto& n : r.names.value_or(std::vector<NameObservation>{}))
    if (keep_name(n)) out.names.push_back(std::move(n));
  if (r.window) {
    out.window_app = r.window->app;
    out.window_title = r.window->title;
  }
  out.t_ms = a.elapsed_ms;
  // The observation is stored even when no name passed the filter, which leaves a record that the
  // window was looked at.
  observations.push_back({out.t_ms, out.names, out.window_app, out.window_title});
  if (r.ring_crop) out.ring_png = decode_image(*r.ring_crop, "[vision] ", "ring_crop");
  // Rectangle and score are taken over independently of the picture, so they may be set while
  // ring_png is empty.
  out.ring_rect = r.ring_rect.value_or(Rect{});
  out.ring_score = r.ring_score.value_or(0.0f);
  // Window facts are given only if the display index is known; other missing facts become 0 or
  // false. App and title above do not depend on this.
  if (r.window && r.window->display_index) {
    const RawWindow& w = *r.window;
    WindowInfo info;
    info.display_id = w.display_id.value_or(0);
    info.window_area = w.window_area.value_or(0);
    info.display_index = *w.display_index;
    info.display_count = w.display_count.value_or(0);
    info.window_score = w.window_score.value_or(0.0f);
    info.display_is_main = w.display_is_main.value_or(false);
    info.window_locked = w.window_locked.value_or(false);
    out.window = info;
  }
  return out;
}

Result<std::optional<std::vector<uint8_t>>> Quorvane::capture_frame(const std::optional<std::string>& query,
                                                                    const std::string& program) {
  TQ_TRY_ASSIGN(Answer a, request(command_line("CAPTURE_FRAME", query), program));
  // An empty result stands for an answer without a frame and for a frame that would not decode. An
  // error is returned only when the request itself failed.
  if (!a.result.full_frame) return std::optional<std::vector<uint8_t>>{};
  return decode_image(*a.result.full_frame, "[roster] ", "full_frame");
}

Result<std::optional<SlideObservation>> Quorvane::capture_slide(const std::optional<std::string>& query,
                                                                const std::string& program) {
  TQ_TRY_ASSIGN(Answer a, request(command_line("CAPTURE_SLIDE", query), program));
  const std::string text(text::trim(a.result.text.value_or("")));
  if (text.empty()) return std::optional<SlideObservation>{};
  // Only the latest slide is compared. The texts A, A, B, A are stored as A, B, A, so returning to
  // an earlier slide is recorded again.
  if (!slides.empty() && slides.back().text == text) return std::optional<SlideObservation>{};
  SlideObservation s;
  s.t_ms = a.elapsed_ms;
  if (a.result.window) {
    s.window_app = a.result.window->app;
    s.window_title = a.result.window->title;
  }
  s.text = text;
  slides.push_back(s);
  return std::optional<SlideObservation>(std::move(s));
}

}  // namespace tq::vision
