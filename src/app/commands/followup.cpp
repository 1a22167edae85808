// The follow-up commands: the recipients from the linked calendar invite, and the draft
// handed to the mail program. The database and the calendar are never held together.
#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/commands/notes.hpp"
#include "app/lib.hpp"
#include "core/diagnostics.hpp"
#include "notes/followup.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq::commands {

namespace {

// A meeting without a linked event answers with the defaults, and a calendar that cannot be read
// sets calendar_error; both are successes. Only a failed database read or an unknown meeting is an
// error.
Result<Json> recipients(Ctx& c, const std::string& meeting_id) {
  followup::FollowUpRecipients out;
  std::string event_id;
  {
    auto db = c.state.db.lock();
    TQ_TRY_ASSIGN(std::optional<db::Meeting> m, db->get(meeting_id));
    if (!m) return Error("meeting not found");
    if (!m->linked_event_id) return out.to_json();
    // Copied out because the meeting goes away with the braces, while the calendar lookup needs
    // the id after the database is released.
    event_id = *m->linked_event_id;
    TQ_TRY_ASSIGN(std::vector<db::Meeting> all, db->list());
    // Found before the calendar is asked, so the siblings are in the answer even when
    // calendar_error is set.
    out.siblings = followup::sibling_meetings(all, meeting_id, event_id);
  }
  auto provider = google_provider(c.app);
  if (!provider.ok()) {
    log("[followup] ", "calendar provider unavailable: {}", provider.error().chain());
    out.calendar_error = true;
    return out.to_json();
  }
  // The lookup's requests carry their own time limits, which bound this hold.
  auto cal = c.state.calendar.lock();
  std::vector<std::string> own;
  // The addresses of every connected account are gathered, not just the one holding the event, so
  // that assemble_recipients can tell the user's own from the invitees.
  for (const auto& a : cal->accounts()) own.push_back(a.email);
  auto event = cal->fetch_event(provider.value(), event_id);
  // A failed request and an event that no longer exists get the same answer.
  if (!event.ok() || !event.value()) {
    out.calendar_error = true;
    return out.to_json();
  }
  out.source = "invite";
  out.recipients = followup::assemble_recipients(event.value()->attendees, own);
  return out.to_json();
}

// Limits the transcript only; the notes go into the prompt whole.
constexpr size_t kTranscriptChars = 12'000;
// Counted in bytes of the trimmed answer: 20 plain ASCII letters reach it, and so do 10 letters of
// two bytes each in UTF-8.
constexpr size_t kMinAnswerBytes = 20;
constexpr const char* kJournalSource = "followup-llm";

// The greeting is placed word for word in the instructions, so the model is asked for the same
// line that the template body is given.
std::string draft_system(const std::string& greeting) {
  return "You draft short follow-up emails from meeting notes. Write ONLY the email body, nothing else: no subject "
         "line, no commentary, no signature name. Structure, exactly: the greeting line \"" +
         greeting +
         "\" — then a blank line — then \"Thanks for the conversation today. A quick recap:\" — then a 2-3 sentence "
         "recap of the meeting — then a \"Decisions\" section with the decisions as short bullets (omit the section if "
         "there were none) — then a \"Next steps\" section with the action items as short bullets, naming an owner "
         "where the notes name one (omit if none) — then \"Best,\" on its own line as the sign-off. Keep the whole "
         "body under 1500 characters. Do not use em-dashes. Do not invent decisions or action items that are not in "
         "the notes. Write in the SAME language as the notes; keep the section headings in that language too.";
}

// Recognises a timeout by the start of an error phrase, so this text has to match the wording used
// where the error is made. If they drift apart, a timeout is journalled as a general failure,
// though the user still gets the template.
bool timed_out(const Error& e) {
  for (const auto& p : e.phrases())
    if (p.starts_with("timed out after")) return true;
  return false;
}

std::vector<followup::RecipientChip> chips(const Json& list);

// Errors are returned only for a meeting that cannot be read or found, or has no content. From
// there on, each model problem ends in the template draft, marked "fallback" instead of "llm".
Result<Json> draft(Ctx& c, const Args& a) {
  std::optional<db::Meeting> m;
  {
    auto db = c.state.db.lock();
    TQ_TRY_ASSIGN(m, db->get(a.text("meetingId")));
  }
  if (!m) return Error("meeting not found");
  // Text made only of spaces counts as blank, so such enhanced notes give way to the raw ones. The
  // reference points into m, which has to live until the drafts are built.
  const std::string& notes = !text::trim(m->enhanced_notes).empty() ? m->enhanced_notes : m->raw_notes;
  if (text::trim(notes).empty() && text::trim(m->transcript).empty())
    return Error("This meeting has no notes to draft from yet.");

  const std::string greeting = followup::greeting_for(chips(a.json("recipients")));
  const std::string subject = "Follow-up: " + m->title;
  // Built before the model is looked for, because each later way out without a usable answer
  // returns it.
  const followup::FollowUpDraft fallback{subject, followup::fallback_body(notes, greeting), "fallback"};

  auto model = resolve_ondisk_llm(a.opt_text("modelId"), a.opt_text("customModelPath"), a.opt_text("customModelTemplate"));
  if (!model) return fallback.to_json();
  const std::string user = "Meeting title: " + m->title + "\n\nMeeting notes:\n<notes>\n" +
                           std::string(text::trim(notes)) +
                           "\n</notes>\n\nTranscript (context only, may be truncated):\n<transcript>\n" +
                           followup::cap_chars(text::trim(m->transcript), kTranscriptChars) + "\n</transcript>";
  // The runner is killed at the deadline, so a slow model leaves no process behind.
  const int64_t deadline = c.state.services->followup_draft_timeout_ms;
  auto run = generate_on_pool(c.app, *model, draft_system(greeting), user, 700, deadline);
  // The outer error means that the pool job itself died; the generation's own failure is in the
  // inner result. This case is logged but not journalled.
  if (!run.ok()) {
    log("[followup] ", "llm task join failed: {}", run.error().chain());
    return fallback.to_json();
  }
  const Result<std::string>& answer = run.value();
  // Must come before the general failure check, which would also accept a timeout.
  if (!answer.ok() && timed_out(answer.error())) {
    // Whole seconds, rounded down: 90,500 ms is reported as 90 s.
    const int64_t secs = deadline / 1000;
    log("[followup] ", "llm draft timed out after {}s, using template", secs);
    diagnostics::record_app_error(kJournalSource, fmt::format("draft generation timed out after {}s", secs));
    return fallback.to_json();
  }
  if (!answer.ok()) {
    log("[followup] ", "llm draft failed, using template: {}", answer.error().chain());
    diagnostics::record_app_error(kJournalSource, "draft generation failed: " + answer.error().message());
    return fallback.to_json();
  }
  // Trimmed before it is measured, so padding cannot lift a short answer over the minimum. The
  // view points into run, which lives to the end of the function.
  const std::string_view body = text::trim(answer.value());
  if (body.size() < kMinAnswerBytes) return fallback.to_json();
  return followup::FollowUpDraft{subject, std::string(body), "llm"}.to_json();
}

// Run on each recipient record at registration level, so a malformed one is an ordinary argument
// error. It has to use the same parser as chips.
Status check_chip(const Json& j) {
  auto chip = followup::RecipientChip::from_json(j);
  if (!chip.ok()) return std::move(chip).error();
  return ok();
}

std::vector<followup::RecipientChip> chips(const Json& list) {
  std::vector<followup::RecipientChip> out;
  // Unwraps without a test, so the list must already have passed check_chip. Both lists used here,
  // "recipients" and "to", are registered with it.
  for (const auto& j : list) out.push_back(followup::RecipientChip::from_json(j).value());
  return out;
}

// The message is complete before the data folder is looked up, so nothing is written if building
// it fails. The status of opening the file is the command's answer.
Status open_draft(const Args& a) {
  const std::string message = followup::build_eml(chips(a.json("to")), a.text("subject"), a.text("body"));
  const auto data = paths::data_dir();
  if (data.empty()) return Error("failed to resolve app data dir");
  TQ_TRY_ASSIGN(auto path, followup::write_eml(data, message));
  return followup::open_path_with_default_app(path);
}

}  // namespace

void register_followup(Registry& r) {
  r.add({"follow_up_recipients", Mode::async, {text("meetingId")},
         [](Ctx& c, const Args& a) { return from(recipients(c, a.text("meetingId"))); }});
  r.add({"follow_up_draft",
         Mode::async,
         {text("meetingId"), records("recipients", check_chip), opt_text("modelId"), opt_text("customModelPath"),
          opt_text("customModelTemplate")},
         [](Ctx& c, const Args& a) { return from(draft(c, a)); }});
  // Takes subject and body from the caller instead of drafting them again, so edits made to the
  // draft are what reaches the mail program.
  r.add({"follow_up_open", Mode::async, {records("to", check_chip), text("subject"), text("body")},
         [](Ctx&, const Args& a) { return from(open_draft(a)); }});
  r.add({"follow_up_open_settings", Mode::sync, {}, [](Ctx&, const Args&) {
           log("[followup] ", "no system settings pane for mail programs on this desktop; nothing to open");
           return Outcome::resolve(nullptr);
         }});
}

}  // namespace tq::commands
