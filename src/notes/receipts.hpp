#pragma once
// Receipts: a self-contained record of one moment of a saved meeting (title, time, speaker,
// quote, context and optionally the audio of that moment) as one HTML file or as plain text,
// and the stored segments and audio locations receipts are made from.
//
// Errors of the clip are texts "code|message" so the front end can branch on the code.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/transcriber.hpp"
#include "core/db.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace tq::receipts {

// The words of one receipt, composed by the front end.
struct ReceiptDoc {
  std::string meeting_title;
  std::string timestamp_line;
  std::string speaker;
  std::string quote;
  std::string context_label;
  std::string context_before;
  std::string context_after;

  bool operator==(const ReceiptDoc&) const = default;
  Json to_json() const;
  // All seven keys required, each text; other keys ignored.
  static Result<ReceiptDoc> from_json(const Json& v);
};

struct ReceiptContext {
  std::vector<db::MeetingSegment> segments;
  bool audio_available = false;
  std::optional<uint64_t> audio_duration_ms;

  Json to_json() const;  // {"segments", "audio_available", "audio_duration_ms"}
};

struct ClipRender {
  std::string wav_base64;
  int64_t start_ms = 0;
  int64_t end_ms = 0;

  Json to_json() const;
};

struct ReceiptExportResult {
  std::string status;  // "saved" or "canceled"
  std::optional<std::string> path;

  Json to_json() const;
};

// A clip's WAV bytes and the bounds actually used.
struct Clip {
  std::string wav;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
};

// "&" "<" ">" and '"' as entities (the apostrophe stays: attributes are double-quoted).
std::string escape_html(std::string_view s);
// The same, and every line feed as "<br>".
std::string escape_html_br(std::string_view s);

std::string render_receipt_html(const ReceiptDoc& doc, const std::optional<std::string>& clip);
std::string render_receipt_text(const ReceiptDoc& doc, bool has_audio);

// The name offered in the save dialog: separators and NUL as "-", trimmed, "Receipt" when
// empty, ending in ".html".
std::string safe_filename(std::string_view suggested);

struct ExistingPaths {
  std::optional<std::filesystem::path> mic;
  std::optional<std::filesystem::path> sys;
};
// The record's paths whose files still exist.
ExistingPaths existing_paths(const db::MeetingAudio& audio);
// The longest length among the tracks that can be read; none when none can.
std::optional<int64_t> audio_duration_ms(const std::optional<std::filesystem::path>& mic,
                                         const std::optional<std::filesystem::path>& sys);

// The clip of both tracks mixed from min(start, end), clamped to the recording, for at most
// 60 s. Reads only that stretch of each track; run it off the main thread.
Result<Clip> build_clip_wav(const std::optional<db::MeetingAudio>& audio, int64_t start_ms, int64_t end_ms);
// Mono floats as a 16 kHz 16-bit WAV in memory.
std::string clip_wav_bytes(std::span<const float> samples);

// What a finished recording stages for its meeting: the transcript segments and both tracks.
struct StagedAudio {
  std::vector<transcriber::Segment> segments;
  std::optional<std::string> mic_path;
  std::optional<std::string> sys_path;
};
// Stores the staged record under the meeting id: its non-blank segments (trimmed, numbered
// from 0) replace the meeting's rows, and the audio record is written, both under one hold
// of the database lock. Nothing staged: 0, nothing written. Answers the rows written.
Result<int64_t> persist_meeting_audio(const std::optional<StagedAudio>& staged, SharedRef<db::Db> db,
                                      std::string_view meeting_id, Clock& clock = system_clock());

}  // namespace tq::receipts
