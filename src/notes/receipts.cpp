/*
 * Renders one moment of a meeting as an HTML page or plain text, cuts the matching sound out of
 * the recorded tracks, and stores the segments and track paths behind both. A clip is made in
 * steps that each narrow the next: paths on record, files still on disk, length of the recording,
 * bounds in milliseconds, then samples that are mixed and encoded as WAV. The page embeds those
 * bytes as base64, so it needs no second file. Text from the document is escaped for the page but
 * goes into the plain text as it is.
 */
#include "notes/receipts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "tracks/transcriber_wav.hpp"
#include "tracks/wav_writer.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tq::receipts {

namespace {

constexpr int64_t kMaxClipMs = 60'000;
// 16 samples per millisecond is 16 kHz, so this has to agree with the rate that clip_wav_bytes
// hands to the WAV encoder; otherwise clips would play at the wrong speed.
constexpr int64_t kSamplesPerMs = 16;
constexpr const char* kFooter =
    "Created on-device with Tarnquill. This is a personal record made by the user; speaker labels are "
    "user-editable.";
constexpr const char* kNoAudio = "No audio clip is included in this receipt.";
constexpr const char* kStyle =
    "body{font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;max-width:640px;margin:2.5rem auto;"
    "padding:0 1.25rem;color:#1c1c1c;line-height:1.55}"
    "h1{font-size:1.15rem;margin:0 0 .25rem}"
    "h2{font-size:.8rem;text-transform:uppercase;letter-spacing:.06em;color:#777;margin:1.75rem 0 .5rem}"
    ".when{color:#555;font-size:.85rem;margin:0 0 1.5rem}"
    "blockquote{margin:0;padding:1rem 1.25rem;border-left:3px solid #6b8f71;background:#f6f8f6;"
    "border-radius:0 8px 8px 0;font-size:1.02rem}"
    ".speaker{font-weight:600;margin:0 0 .35rem;font-size:.9rem}"
    ".ctx{color:#555;font-size:.85rem;white-space:normal;margin:.4rem 0}"
    ".noaudio{color:#777;font-size:.85rem;font-style:italic}"
    "audio{width:100%}"
    "footer{margin-top:2.5rem;padding-top:.75rem;border-top:1px solid #e2e2e2;color:#999;font-size:.75rem}"
    "@media print{audio{display:none}}";

bool blank(std::string_view s) { return text::trim(s).empty(); }

Error clip_error(const char* code_and_message) { return Error(code_and_message); }

}  // namespace

Json ReceiptDoc::to_json() const {
  Json j = Json::object();
  j["meeting_title"] = meeting_title;
  j["timestamp_line"] = timestamp_line;
  j["speaker"] = speaker;
  j["quote"] = quote;
  j["context_label"] = context_label;
  j["context_before"] = context_before;
  j["context_after"] = context_after;
  return j;
}

Result<ReceiptDoc> ReceiptDoc::from_json(const Json& v) {
  if (!v.is_object()) return Error("expected a receipt object");
  ReceiptDoc d;
  TQ_TRY_ASSIGN(d.meeting_title, json::get_string(v, "meeting_title"));
  TQ_TRY_ASSIGN(d.timestamp_line, json::get_string(v, "timestamp_line"));
  TQ_TRY_ASSIGN(d.speaker, json::get_string(v, "speaker"));
  TQ_TRY_ASSIGN(d.quote, json::get_string(v, "quote"));
  TQ_TRY_ASSIGN(d.context_label, json::get_string(v, "context_label"));
  TQ_TRY_ASSIGN(d.context_before, json::get_string(v, "context_before"));
  TQ_TRY_ASSIGN(d.context_after, json::get_string(v, "context_after"));
  return d;
}

Json ReceiptContext::to_json() const {
  Json j = Json::object();
  Json segs = Json::array();
  for (const auto& s : segments) segs.push_back(s.to_json());
  j["segments"] = std::move(segs);
  j["audio_available"] = audio_available;
  // The key is written even without a duration, as null, so a reader can tell "unknown" from 0.
  j["audio_duration_ms"] = audio_duration_ms ? Json(*audio_duration_ms) : Json(nullptr);
  return j;
}

Json ClipRender::to_json() const {
  Json j = Json::object();
  j["wav_base64"] = wav_base64;
  j["start_ms"] = start_ms;
  j["end_ms"] = end_ms;
  return j;
}

Json ReceiptExportResult::to_json() const {
  Json j = Json::object();
  j["status"] = status;
  j["path"] = path ? Json(*path) : Json(nullptr);
  return j;
}

// Each input character is looked at once, so the ampersand of an entity just written is not
// escaped again.
std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string escape_html_br(std::string_view s) {
  std::string out;
  // Escaping has to come before the line breaks are put in; the other way round, the brackets of
  // the inserted break would be escaped and show up as text.
  for (char c : escape_html(s)) {
    if (c == '\n') out += "<br>";
    else out += c;
  }
  return out;
}

// The clip is passed as raw WAV bytes and encoded here; a caller that passed base64 would have it
// encoded twice.
std::string render_receipt_html(const ReceiptDoc& doc, const std::optional<std::string>& clip) {
  std::string h = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  h += "<title>" + escape_html(doc.meeting_title) + " receipt</title>";
  h += std::string("<style>") + kStyle + "</style></head><body>";
  h += "<h1>" + escape_html(doc.meeting_title) + "</h1>";
  h += "<p class=\"when\">" + escape_html(doc.timestamp_line) + "</p>";
  h += "<p class=\"speaker\">" + escape_html(doc.speaker) + "</p>";
  h += "<blockquote>" + escape_html_br(doc.quote) + "</blockquote>";
  h += "<section class=\"audio\">";
  if (clip) {
    h += "<h2>Audio clip</h2><audio controls preload=\"metadata\" src=\"data:audio/wav;base64,";
    h += base64::encode(*clip);
    h += "\"></audio>";
  } else {
    h += std::string("<p class=\"noaudio\">") + kNoAudio + "</p>";
  }
  h += "</section><section><h2>" + escape_html(doc.context_label) + "</h2>";
  // Blank context is left out, but its heading is already written by then, unlike in the plain
  // text, where the heading goes too if both sides are blank.
  for (const std::string* ctx : {&doc.context_before, &doc.context_after})
    if (!blank(*ctx)) h += "<div class=\"ctx\">" + escape_html_br(*ctx) + "</div>";
  h += "</section><footer>" + escape_html(kFooter) + "</footer></body></html>\n";
  return h;
}

std::string render_receipt_text(const ReceiptDoc& doc, bool has_audio) {
  std::string t = doc.meeting_title + "\n" + doc.timestamp_line + "\n\n" + doc.speaker + ":\n" + doc.quote + "\n";
  if (!blank(doc.context_before) || !blank(doc.context_after)) {
    t += "\n" + doc.context_label + "\n";
    if (!blank(doc.context_before)) t += doc.context_before + "\n";
    if (!blank(doc.context_after)) t += doc.context_after + "\n";
  }
  if (!has_audio) t += std::string("\n") + kNoAudio + "\n";
  t += std::string("\n") + kFooter + "\n";
  return t;
}

// Characters are replaced before trimming: " Q1/Plan: x " becomes "Q1-Plan- x.html". A lone "/"
// therefore gives "-.html" and not "Receipt". An ending such as ".HTML" is kept in its own case.
std::string safe_filename(std::string_view suggested) {
  std::string s(suggested);
  for (char& c : s)
    if (c == '/' || c == ':' || c == '\\' || c == '\0') c = '-';
  std::string name(text::trim(s));
  if (name.empty()) name = "Receipt";
  if (text::to_lower(name).ends_with(".html")) return name;
  return name + ".html";
}

ExistingPaths existing_paths(const db::MeetingAudio& audio) {
  // A path counts as existing when stat succeeds, so one that cannot be reached, for example for
  // lack of permission on a parent directory, is treated like a missing file.
  auto exists = [](const std::optional<std::string>& p) -> std::optional<std::filesystem::path> {
    struct stat st {};
    if (p && ::stat(p->c_str(), &st) == 0) return std::filesystem::path(*p);
    return std::nullopt;
  };
  return {exists(audio.mic_path), exists(audio.sys_path)};
}

std::optional<int64_t> audio_duration_ms(const std::optional<std::filesystem::path>& mic,
                                         const std::optional<std::filesystem::path>& sys) {
  std::optional<int64_t> best;
  for (const auto* p : {&mic, &sys}) {
    if (!*p) continue;
    // A track whose length cannot be read is passed over. With 5000 ms and 8000 ms the answer is
    // 8000, so a clip may run past the end of the shorter track.
    if (auto d = transcriber::wav_duration_ms(**p); d && (!best || *d > *best)) best = d;
  }
  return best;
}

Result<Clip> build_clip_wav(const std::optional<db::MeetingAudio>& audio, int64_t start_ms, int64_t end_ms) {
  if (!audio) return clip_error("no-audio|no recorded audio is linked to this meeting");
  const ExistingPaths kept = existing_paths(*audio);
  if (!kept.mic && !kept.sys) return clip_error("no-audio|the recorded audio files are no longer on disk");
  const auto duration = audio_duration_ms(kept.mic, kept.sys);
  if (!duration) return clip_error("clip-decode|could not read the recording length");
  const int64_t d = *duration;
  // This also guards the clamps below, because std::clamp needs its upper bound to be no lower
  // than its lower one.
  if (d < 1) return clip_error("no-audio|the selected moment has no recorded audio");
  // The bounds may come in either order and lie outside the recording. With 95000 and 20000 in a
  // recording of 90000 ms, a is 90000 and b is 20000; s becomes 20000 and e becomes 80000, cut by
  // the 60 s limit.
  const int64_t a = std::clamp<int64_t>(start_ms, 0, d);
  const int64_t b = std::clamp<int64_t>(end_ms, 0, d);
  const int64_t s = std::min(a, b);
  const int64_t e = std::min(s + kMaxClipMs, std::max(a, b));
  // An empty selection, or one lying wholly outside the recording, collapses to a single point
  // after clamping and ends here.
  if (e <= s) return clip_error("no-audio|the selected moment has no recorded audio");

  // Milliseconds become sample positions: 20000 to 80000 ms starts at sample 320000 and takes
  // 960000 samples, the most a clip can hold.
  const auto first = static_cast<uint64_t>(s * kSamplesPerMs);
  const auto count = static_cast<size_t>((e - s) * kSamplesPerMs);
  std::vector<float> mix(count, 0.0f);
  for (const auto* p : {&kept.mic, &kept.sys}) {
    if (!*p) continue;
    // One failed read fails the whole clip, even if the other track could be read.
    auto track = transcriber::read_wav_span_as_f32(**p, first, count);
    if (!track.ok()) return make_error("clip-decode|{}", track.error().chain());
    // A track that ends early leaves silence for the rest.
    const size_t n = std::min(count, track->size());
    // The tracks are added and not averaged, so each keeps its loudness; 0.8 plus 0.5 is held at
    // 1.0.
    for (size_t i = 0; i < n; ++i) mix[i] = std::clamp(mix[i] + (*track)[i], -1.0f, 1.0f);
  }
  return Clip{clip_wav_bytes(mix), s, e};
}

std::string clip_wav_bytes(std::span<const float> samples) {
  std::vector<int16_t> pcm(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const float v = samples[i];
    // Converting NaN to an integer is undefined, so the sample is skipped and keeps the 0, or
    // silence, that the vector was filled with.
    if (std::isnan(v)) continue;
    // Scales and cuts toward zero: 0.5 gives 16383.5 and is stored as 16383, and -1.0 gives
    // -32767.
    const float scaled = std::trunc(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
    pcm[i] = static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
  }
  return wav_writer::encode_wav({16000, 1}, pcm);
}

Result<int64_t> persist_meeting_audio(const std::optional<StagedAudio>& staged, SharedRef<db::Db> db,
                                      std::string_view meeting_id, Clock& clock) {
  if (!staged) return int64_t{0};
  std::vector<db::MeetingSegment> rows;
  for (const auto& seg : staged->segments) {
    const std::string_view t = text::trim(seg.text);
    if (t.empty()) continue;
    db::MeetingSegment row;
    row.meeting_id = std::string(meeting_id);
    // The number is the count of rows kept so far, so a skipped blank segment leaves no gap: "a",
    // " ", "b" are stored as 0 and 1.
    row.idx = static_cast<int64_t>(rows.size());
    row.start_ms = seg.start_ms;
    row.end_ms = seg.end_ms;
    row.speaker = seg.label;
    row.text = std::string(t);
    rows.push_back(std::move(row));
  }
  // The record is put together before the lock is taken, so the lock is held for the two writes
  // alone.
  const db::MeetingAudio record{std::string(meeting_id), staged->mic_path, staged->sys_path, clock.wall_secs()};
  // The return inside the lambda leaves only the lambda, so the error is carried out through this
  // variable. If the segments cannot be stored, the audio record is not attempted.
  std::optional<Error> failed;
  db.with([&](db::Db& store) {
    if (Status st = store.set_meeting_segments(meeting_id, rows); !st.ok()) {
      failed = Error(st.error().message());
      return;
    }
    if (Status st = store.set_meeting_audio(record); !st.ok()) failed = Error(st.error().message());
  });
  if (failed) return std::move(*failed);
  const auto n = static_cast<int64_t>(rows.size());
  log("[receipt] ", "persisted {} segment row(s) for meeting {}", n, meeting_id);
  return n;
}

}  // namespace tq::receipts
