// Keyword search and questions over past meetings. The database is held only for the store
// work: a question's generation runs with it released.
#include "app/commands.hpp"
#include "app/lib.hpp"
#include "notes/search.hpp"

namespace tq::commands {

namespace {

constexpr int64_t kSearchLimit = 50;

Result<Json> search(app::AppState& state, const std::string& query) {
  std::vector<db::SearchHit> hits;
  {
    auto db = state.db.lock();
    // The store quotes every word itself, so no full-text syntax of the query reaches it.
    TQ_TRY_ASSIGN(hits, db->search_meetings(query, kSearchLimit));
  }
  Json out = Json::array();
  for (const auto& h : hits) out.push_back(h.to_json());
  return out;
}

}  // namespace

void register_search(Registry& r) {
  r.add({"search_meetings", Mode::async, {text("query")},
         [](Ctx& c, const Args& a) { return from(search(c.state, a.text("query"))); }});
}

}  // namespace tq::commands
