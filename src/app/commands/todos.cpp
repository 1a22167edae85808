// The to-do commands. A meeting's to-dos are extracted once: the check for existing rows and
// the insertion happen under one hold of the database, so two syncs can't both insert. No
// transaction: a failure part-way leaves the rows already written.
#include "app/commands.hpp"
#include "app/lib.hpp"
#include "notes/todos.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace tq::commands {

namespace {

std::vector<db::TodoItem> as_rows(const std::vector<todos::ActionItem>& items) {
  std::vector<db::TodoItem> rows;
  rows.reserve(items.size());
  for (const auto& i : items) rows.push_back({i.text, i.assignee});
  return rows;
}

Result<int64_t> sync_for_meeting(app::AppState& state, const std::string& id) {
  auto db = state.db.lock();
  TQ_TRY_ASSIGN(bool has, db->has_todos(id));
  if (has) return int64_t{0};
  TQ_TRY_ASSIGN(std::optional<db::Meeting> m, db->get(id));
  if (!m) return int64_t{0};
  auto items = todos::extract_action_items(m->enhanced_notes);
  if (items.empty()) return int64_t{0};
  return db->insert_todos(id, as_rows(items), now_ms());
}

Result<int64_t> backfill(app::AppState& state) {
  std::vector<db::Meeting> meetings;
  {
    auto db = state.db.lock();
    TQ_TRY_ASSIGN(meetings, db->list());
  }
  int64_t total = 0;
  for (const auto& m : meetings) {
    if (text::trim(m.enhanced_notes).empty()) continue;
    // One hold per meeting, so other commands interleave with a long backfill.
    auto db = state.db.lock();
    TQ_TRY_ASSIGN(bool has, db->has_todos(m.id));
    if (has) continue;
    auto items = todos::extract_action_items(m.enhanced_notes);
    if (items.empty()) continue;
    TQ_TRY_ASSIGN(int64_t n, db->insert_todos(m.id, as_rows(items), now_ms()));
    total += n;
  }
  return total;
}

Result<Json> list_owned(app::AppState& state, const std::vector<std::string>& aliases) {
  auto db = state.db.lock();
  TQ_TRY_ASSIGN(auto rows, db->all_todos_with_meeting());
  Json out = Json::array();
  for (const auto& r : rows)
    if (todos::is_owner_assignee(r.assignee, aliases)) out.push_back(r.to_json());
  return out;
}

template <typename T>
Outcome answer(const Result<T>& r) {
  return r.ok() ? Outcome::resolve(Json(r.value())) : Outcome::reject(r.error().message());
}

}  // namespace

void register_todos(Registry& r) {
  r.add({"sync_todos_for_meeting", Mode::async, {text("meetingId")},
         [](Ctx& c, const Args& a) { return answer(sync_for_meeting(c.state, a.text("meetingId"))); }});
  r.add({"backfill_todos", Mode::async, {}, [](Ctx& c, const Args&) { return answer(backfill(c.state)); }});
  r.add({"list_todos", Mode::async, {texts("ownerAliases")},
         [](Ctx& c, const Args& a) { return from(list_owned(c.state, a.texts("ownerAliases"))); }});
  r.add({"set_todo_done", Mode::async, {text("id"), boolean("done")}, [](Ctx& c, const Args& a) {
           auto db = c.state.db.lock();
           return from(db->set_todo_done(a.text("id"), a.boolean("done")));
         }});
}

}  // namespace tq::commands
