// The meeting store's commands: thin wrappers that hold the database slot for their store
// calls and answer the store's records.
#include "app/commands.hpp"
#include "app/lib.hpp"
#include "core/session.hpp"
#include "tracks/transcriber_wav.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace tq::commands {

namespace {

// Registers commands that read and write the meeting store. A handler takes the database slot,
// makes its store call and turns the result into an answer, a failed call becoming a rejection
// with the error's message. The two checks vouch for JSON arguments: the save handlers parse the
// same JSON again and take the value untested, so they depend on the check having passed. Two
// commands do more: one turns the staged vision summary into a row, the other hands the stored
// meetings and the recordings folder to the orphan search.
Status check_meeting(const Json& j) {
  auto m = db::Meeting::from_json(j);
  if (!m.ok()) return std::move(m).error();
  return ok();
}

// Must use the same parser as save_slides, which takes each parsed slide without testing for an
// error.
Status check_slide(const Json& j) {
  auto s = db::Slide::from_json(j);
  if (!s.ok()) return std::move(s).error();
  return ok();
}

}  // namespace

void register_storage(Registry& r) {
  r.add({"list_meetings", Mode::async, {}, [](Ctx& c, const Args&) {
           // Every transcript of the store: written straight into the answer's text.
           auto db = c.state.db.lock();
           auto text = db->list_json();
           if (!text.ok()) return Outcome::reject(text.error().message());
           return Outcome::resolve_text(std::move(text).value());
         }});

  r.add({"get_meeting", Mode::async, {text("id")}, [](Ctx& c, const Args& a) {
           auto db = c.state.db.lock();
           auto m = db->get(a.text("id"));
           if (!m.ok()) return Outcome::reject(m.error().message());
           // An id with no stored meeting is not an error: it resolves with an empty Json, and
           // only a failed read rejects.
           return Outcome::resolve(m.value() ? m.value()->to_json() : Json());
         }});

  r.add({"save_meeting", Mode::async, {record("meeting", check_meeting)}, [](Ctx& c, const Args& a) {
           db::Meeting m = db::Meeting::from_json(a.json("meeting")).value();
           auto db = c.state.db.lock();
           Status st = db->upsert(m);
           if (!st.ok()) return Outcome::reject(st.error().message());
           // Serialised after the upsert from the same object that was passed to it, not read back
           // from the store.
           return Outcome::resolve(m.to_json());
         }});

  r.add({"delete_meeting", Mode::async, {text("id")}, [](Ctx& c, const Args& a) {
           auto db = c.state.db.lock();
           return from(db->delete_meeting(a.text("id")));
         }});

  r.add({"save_slides", Mode::async, {text("meetingId"), records("slides", check_slide)},
         [](Ctx& c, const Args& a) {
           std::vector<db::Slide> slides;
           // Parsing finishes before the database is locked, so the hold covers only the write.
           for (const Json& j : a.json("slides")) slides.push_back(db::Slide::from_json(j).value());
           auto db = c.state.db.lock();
           return from(db->set_slides(a.text("meetingId"), slides));
         }});

  r.add({"get_slides", Mode::async, {text("meetingId")}, [](Ctx& c, const Args& a) {
           auto db = c.state.db.lock();
           auto slides = db->slides_for(a.text("meetingId"));
           if (!slides.ok()) return Outcome::reject(slides.error().message());
           Json out = Json::array();
           for (const auto& s : slides.value()) out.push_back(s.to_json());
           return Outcome::resolve(out);
         }});

  r.add({"save_vision_summary", Mode::async, {text("meetingId")}, [](Ctx& c, const Args& a) {
           std::optional<vision_worker::VisionSummary> staged;
           {
             auto slot = c.state.vision_summary.lock();
             // Copied, not taken: the slot keeps its summary, so a second call writes a row from
             // it again. The slot's lock ends with this block, before the database is locked, so
             // the two are never held together here.
             staged = *slot;
           }
           // Nothing staged resolves false, a written row resolves true, and a failed write
           // rejects.
           if (!staged) return Outcome::resolve(false);
           const std::string id = a.text("meetingId");
           db::QuorvaneSummary row;
           row.meeting_id = id;
           row.passes = staged->passes;
           row.tiles_detected = staged->tiles_detected;
           row.vlm_attempts = staged->vlm_attempts;
           row.vlm_usable = staged->vlm_usable;
           row.unique_names = staged->unique_names;
           row.roster_names = staged->roster_names;
           row.roster_reads = staged->roster_reads;
           row.window_app = staged->window_app;
           // Without a window the display fields keep the defaults of the row type.
           if (staged->window) {
             row.display_index = staged->window->display_index;
             row.display_count = staged->window->display_count;
             row.display_is_main = staged->window->display_is_main;
           }
           row.window_changes = staged->window_changes;
           row.vlm_available = staged->vlm_available;
           row.created_at = now_secs();
           Status st;
           {
             auto db = c.state.db.lock();
             st = db->set_quorvane_summary(row);
           }
           if (!st.ok()) return Outcome::reject(st.error().message());
           log("[vision] ", "persisted end-of-meeting summary for meeting {}", id);
           return Outcome::resolve(true);
         }});

  r.add({"list_orphan_sessions", Mode::async, {}, [](Ctx& c, const Args&) {
           const auto folder = recordings_dir();
           std::vector<db::Meeting> meetings;
           {
             auto db = c.state.db.lock();
             auto ms = db->list();
             if (!ms.ok()) return Outcome::reject(ms.error().message());
             // Moved out so the database is released before the folder is searched; other store
             // commands need not wait for that file work.
             meetings = std::move(ms).value();
           }
           // Reads and clears manifests: file work, off the runtime's threads.
           auto orphans = c.app.runtime().block_on([&] {
             return session::list_orphan_sessions(folder, meetings, [](const std::filesystem::path& p) {
               return transcriber::wav_duration_ms(p);
             });
           });
           Json out = Json::array();
           for (const auto& o : orphans) out.push_back(o.to_json());
           return Outcome::resolve(out);
         }});
}

}  // namespace tq::commands
