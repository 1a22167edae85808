// Notes polishing and meeting titles. Neither holds a lock while the model runs; several may
// run at once, each with its own runner process.
#include "app/commands/notes.hpp"

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "notes/llm.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq::commands {

namespace {

// polish_notes puts one "- name" line per attendee straight after this text, so it has to end in a
// newline.
constexpr const char* kAttendeeHeader =
    "Calendar attendees for this meeting (use these names when mapping speaker labels):\n";
constexpr const char* kNoAttendees = "Attendee list is not available for this meeting.";
// This is glued to the end of the caller's system prompt; the two leading newlines keep it a
// paragraph of its own.
constexpr const char* kLanguageSuffix =
    "\n\nWrite your entire response in the SAME language as the transcript below. Do not translate.";
// Like kLoadFailed, this stands in for the notes only when the user wrote none. Written notes come
// back unchanged, without any message.
constexpr const char* kNoModel = "_Notes polishing is unavailable — the local LLM model hasn't finished downloading yet._";
constexpr const char* kLoadFailed = "_Notes polishing is unavailable — the local model could not be loaded._";
constexpr const char* kTitleSystem =
    "You title meeting notes. Read the notes and reply with ONLY a short, descriptive title for the meeting, under 8 "
    "words, no quotes, no trailing period, no preamble like \"Title:\". Write the title in the same language as the "
    "notes.";
constexpr size_t kTitleInputChars = 4000;
constexpr size_t kTitleChars = 120;
// A timing record older than this belongs to an earlier meeting.
constexpr int64_t kTimingFreshSecs = 1800;

bool blank(std::string_view s) { return text::trim(s).empty(); }

std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

// Takes the timing record out of its slot, so one record is logged at most once, and adds the
// notes time to its total. The slot is locked only while the record is moved out.
void log_timing(app::AppState& state, double notes_secs) {
  std::optional<app::PipelineTiming> rec;
  {
    auto slot = state.pipeline_timing.lock();
    rec = std::move(*slot);
    // A moved-from optional still counts as holding a value, so only this reset empties the slot.
    slot->reset();
  }
  // The age is read after the generation, so the model's own run time counts towards it. Division
  // drops the fraction: 1,799,999 ms gives 1799 and is logged, 1,800,000 ms gives 1800 and is not.
  // A stale record is gone by now either way.
  if (!rec || (mono_ms() - rec->ended_mono_ms) / 1000 >= kTimingFreshSecs) return;
  log("[pipeline] ", "end-to-done: {}s (tail={}s cluster={}s notes={}s) mode={}", one_decimal(rec->total_secs + notes_secs),
      one_decimal(rec->tail_secs), one_decimal(rec->cluster_secs), one_decimal(notes_secs), rec->mode);
}

// Unlike polish_notes, a title has no user text to fall back on, so blank notes, no model, a
// failed generation and an answer that cleans up to nothing are each an error.
Result<std::string> title(app::App& app, const Args& a) {
  const std::string notes = a.text("notes");
  if (blank(notes)) return Error("no notes to summarize yet");
  auto model = resolve_ondisk_llm(a.opt_text("modelId"), a.opt_text("customModelPath"), a.opt_text("customModelTemplate"));
  if (!model) return Error("no local LLM installed");
  const std::string user = "Meeting notes:\n<notes>\n" + text::take_scalars(notes, kTitleInputChars) + "\n</notes>";
  // A lost pool task returns from here at once. The inner result, checked next, says whether the
  // runner itself gave an answer, which may be at most 32 tokens long.
  TQ_TRY_ASSIGN(Result<std::string> answer, generate_on_pool(app, *model, kTitleSystem, user, 32));
  if (!answer.ok()) {
    log("[llm] ", "title generation failed: {}", answer.error().chain());
    return Error(answer.error().message());
  }
  std::string t = sanitize_generated_title(answer.value());
  if (t.empty()) return Error("model returned an empty/unusable title");
  return t;
}

std::optional<std::string> opt(const Args& a, std::string_view key) { return a.opt_text(key); }

}  // namespace

Result<Result<std::string>> generate_on_pool(app::App& app, const ResolvedLlm& model, const std::string& system,
                                             const std::string& user, uint64_t max_tokens,
                                             std::optional<int64_t> deadline_ms) {
  // The caller waits here until the pool task has finished, which is why the lambda may hold the
  // arguments by reference.
  return app.runtime().block_on([&]() -> Result<Result<std::string>> {
    try {
      return llm::generate_via_sidecar(model.model_path, model.template_name, system, user, max_tokens, model.max_ctx,
                                       deadline_ms);
    } catch (const std::exception& e) {
      // An exception becomes the outer error, while a failure reported by the runner travels as
      // the inner result of a successful outer one. Callers have to check both layers.
      return make_error("generation task failed: {}", e.what());
    }
  });
}

Result<std::string> polish_notes(app::App& app, app::AppState& state, const PolishRequest& r) {
  auto model = resolve_ondisk_llm(r.model_id, r.custom_model_path, r.custom_model_template);
  // Without a model the user's own notes are the result, so nothing they typed is lost.
  if (!model) return blank(r.notes) ? std::string(kNoModel) : r.notes;

  std::string attendees;
  if (r.attendees.empty()) {
    attendees = kNoAttendees;
  } else {
    attendees = kAttendeeHeader;
    for (const auto& n : r.attendees) attendees += "- " + n + "\n";
  }
  const std::string system = r.system_prompt + kLanguageSuffix;
  // Notes and transcript each sit between their own tags, so the model can tell the user's words
  // from what was said in the meeting.
  const std::string user = attendees + "\n\nUser's rough notes:\n<notes>\n" + r.notes +
                           "\n</notes>\n\nFull transcript:\n<transcript>\n" + r.transcript + "\n</transcript>";

  const int64_t started = mono_ms();
  TQ_TRY_ASSIGN(Result<std::string> answer, generate_on_pool(app, *model, system, user, 1024));
  // A lost task has already returned and leaves the timing record in its slot. A generation that
  // merely failed still reaches this line, is timed and uses the record up.
  log_timing(state, static_cast<double>(mono_ms() - started) / 1000.0);

  if (!answer.ok()) {
    log("[llm] ", "sidecar generate failed: {}", answer.error().chain());
    return blank(r.notes) ? std::string(kLoadFailed) : r.notes;
  }
  // An answer of nothing but whitespace counts as no answer: the user's notes win, and if those
  // are blank too the result is an empty string.
  if (!blank(answer.value())) return llm::dedupe_note_sections(answer.value());
  return blank(r.notes) ? std::string() : r.notes;
}

std::string sanitize_generated_title(std::string_view raw) {
  // find gives npos when there is no newline, and min turns that into the full length.
  std::string_view line = raw.substr(0, std::min(raw.find('\n'), raw.size()));
  // An answer with CRLF line ends leaves a carriage return here once the newline is cut off.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view s = text::trim(line);
  if (s.starts_with("Title:")) s.remove_prefix(6);
  else if (s.starts_with("title:")) s.remove_prefix(6);
  s = text::trim(s);

  // Quotes and full stops can be nested, so each pass peels one layer, three at most. Double
  // quotes around 'Budget review.' lose the double quotes in pass one and the single quotes in
  // pass two; pass three drops the full stop and leaves Budget review.
  for (int pass = 0; pass < 3; ++pass) {
    const std::string_view before = s;
    s = text::trim(s);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    s = text::trim(s);
    // The quote marks are ASCII, so a pair is two bytes at the ends.
    if (s.size() >= 2 && s.front() == s.back() && (s.front() == '"' || s.front() == '\'' || s.front() == '`')) {
      // The size check above keeps a lone quote mark from being taken for both ends of a pair,
      // which would make this length wrap around.
      s = text::trim(s.substr(1, s.size() - 2));
      continue;
    }
    if (s == before) break;
  }
  // The cut at 120 can land just after a space, hence the second trim.
  return std::string(text::trim(text::take_scalars(s, kTitleChars)));
}

void register_notes(Registry& r) {
  r.add({"enhance_notes",
         Mode::async,
         {text("systemPrompt"), text("notes"), text("transcript"), texts("attendees"), opt_text("modelId"),
          opt_text("customModelPath"), opt_text("customModelTemplate")},
         [](Ctx& c, const Args& a) {
           // The fields are filled by position, so this order has to match the declaration of
           // PolishRequest. Several neighbours share a type, and swapping them would still
           // compile.
           PolishRequest req{a.text("systemPrompt"),        a.text("notes"),
                             a.text("transcript"),          a.texts("attendees"),
                             opt(a, "modelId"),             opt(a, "customModelPath"),
                             opt(a, "customModelTemplate")};
           auto notes = polish_notes(c.app, c.state, req);
           return notes.ok() ? Outcome::resolve(notes.value()) : Outcome::reject(notes.error().message());
         }});
  r.add({"generate_meeting_title",
         Mode::async,
         {text("notes"), opt_text("modelId"), opt_text("customModelPath"), opt_text("customModelTemplate")},
         [](Ctx& c, const Args& a) {
           auto t = title(c.app, a);
           return t.ok() ? Outcome::resolve(t.value()) : Outcome::reject(t.error().message());
         }});
}

}  // namespace tq::commands
