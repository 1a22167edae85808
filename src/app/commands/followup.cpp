// The follow-up commands: the recipients from the linked calendar invite, and the draft
// handed to the mail program. The database and the calendar are never held together.
#include "app/commands.hpp"
#include "app/lib.hpp"
#include "notes/followup.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"

namespace tq::commands {

namespace {

Result<Json> recipients(Ctx& c, const std::string& meeting_id) {
  followup::FollowUpRecipients out;
  std::string event_id;
  {
    auto db = c.state.db.lock();
    TQ_TRY_ASSIGN(std::optional<db::Meeting> m, db->get(meeting_id));
    if (!m) return Error("meeting not found");
    if (!m->linked_event_id) return out.to_json();
    event_id = *m->linked_event_id;
    TQ_TRY_ASSIGN(std::vector<db::Meeting> all, db->list());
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
  for (const auto& a : cal->accounts()) own.push_back(a.email);
  auto event = cal->fetch_event(provider.value(), event_id);
  if (!event.ok() || !event.value()) {
    out.calendar_error = true;
    return out.to_json();
  }
  out.source = "invite";
  out.recipients = followup::assemble_recipients(event.value()->attendees, own);
  return out.to_json();
}

Status check_chip(const Json& j) {
  auto chip = followup::RecipientChip::from_json(j);
  if (!chip.ok()) return std::move(chip).error();
  return ok();
}

std::vector<followup::RecipientChip> chips(const Json& list) {
  std::vector<followup::RecipientChip> out;
  for (const auto& j : list) out.push_back(followup::RecipientChip::from_json(j).value());
  return out;
}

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
  r.add({"follow_up_open", Mode::async, {records("to", check_chip), text("subject"), text("body")},
         [](Ctx&, const Args& a) { return from(open_draft(a)); }});
  r.add({"follow_up_open_settings", Mode::sync, {}, [](Ctx&, const Args&) {
           log("[followup] ", "no system settings pane for mail programs on this desktop; nothing to open");
           return Outcome::resolve(nullptr);
         }});
}

}  // namespace tq::commands
