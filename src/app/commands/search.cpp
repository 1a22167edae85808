// Keyword search and questions over past meetings. The database is held only for the store
// work: a question's generation runs with it released.
#include "app/commands.hpp"
#include "app/commands/notes.hpp"
#include "app/lib.hpp"
#include "notes/search.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq::commands {

namespace {

// Answers two kinds of request about stored meetings: a plain search returns its hits as JSON,
// while ask gathers meetings, builds a prompt from their notes and transcripts and has the local
// model answer it. The expected dead ends, such as an empty question, no meetings, no model or a
// failed generation, become an ordinary answer with fixed text, so the command still resolves.
// Database errors reject it. Once excerpts exist, their meeting ids go with each answer.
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

constexpr int64_t kAskMeetings = 6;
constexpr uint64_t kAskTokens = 768;

// Leaving out cited gives an answer with no sources, as used before there are excerpts.
search::AskAnswer fixed(std::string text, std::vector<std::string> cited = {}) {
  return {std::move(text), std::move(cited)};
}

Result<search::AskAnswer> ask(app::App& app, app::AppState& state, const std::string& raw) {
  const std::string question(text::trim(raw));
  if (question.empty()) return fixed("Ask a question about your past meetings to get started.");
  const auto terms = search::extract_question_terms(question);

  std::vector<search::MeetingExcerpt> excerpts;
  bool fallback = false;
  {
    auto db = state.db.lock();
    std::vector<db::SearchHit> hits;
    // A question may yield no terms; the search is then skipped and hits stays empty, which leads
    // to the fallback below.
    if (!terms.empty()) {
      TQ_TRY_ASSIGN(hits, db->search_meetings_any(terms, kAskMeetings));
    }
    // With no match, recent meetings stand in, and fallback tells the prompt builder that the
    // question's words didn't find them.
    if (hits.empty()) {
      TQ_TRY_ASSIGN(hits, db->recent_meetings_as_hits(kAskMeetings));
      fallback = true;
    }
    for (const auto& h : hits) {
      TQ_TRY_ASSIGN(std::optional<db::Meeting> m, db->get(h.meeting_id));
      if (!m) continue;  // deleted since the search
      // Blank text counts as missing: enhanced notes of "  " and raw notes of "budget" give
      // "budget". The last branch is a temporary, so the whole conditional yields a new string,
      // which the reference keeps alive for this pass of the loop.
      const std::string& notes = !text::trim(m->enhanced_notes).empty() ? m->enhanced_notes
                                 : !text::trim(m->raw_notes).empty()    ? m->raw_notes
                                                                        : std::string();
      excerpts.push_back({h.meeting_id, h.title, search::build_meeting_body(notes, m->transcript, terms), h.started_at});
    }
  }
  if (excerpts.empty())
    return fixed("You don't have any recorded meetings yet. Record a meeting first, then ask me about it.");

  // Whatever the answer says, the sources are the meetings it was shown.
  std::vector<std::string> cited;
  for (const auto& e : excerpts) cited.push_back(e.meeting_id);
  auto model = resolve_ondisk_llm_model();
  if (!model)
    return fixed("The local AI model hasn't finished downloading yet, so I can't answer questions across your meetings. "
                 "You can still use keyword search. (Download the model in Settings → Models.)",
                 cited);
  // Two failures are possible. The macro returns the outer one, which rejects the command; the
  // inner Result is the generation's own and is turned into an answer below.
  TQ_TRY_ASSIGN(Result<std::string> answer,
                generate_on_pool(app, *model, search::ask_system_prompt(),
                                 search::build_ask_prompt(question, excerpts, fallback), kAskTokens));
  if (!answer.ok()) {
    log("[ask] ", "sidecar generate failed: {}", answer.error().chain());
    return fixed("Something went wrong answering that question with the local model. The source meetings are linked below.",
                 cited);
  }
  // A view into answer's text, so it is copied into a string of its own before it is returned.
  const std::string_view said = text::trim(answer.value());
  if (said.empty()) return fixed("I couldn't produce an answer from those meetings.", cited);
  return fixed(std::string(said), cited);
}

}  // namespace

void register_search(Registry& r) {
  r.add({"ask_meetings", Mode::async, {text("question")}, [](Ctx& c, const Args& a) {
           auto answer = ask(c.app, c.state, a.text("question"));
           return answer.ok() ? Outcome::resolve(answer->to_json()) : Outcome::reject(answer.error().message());
         }});
  r.add({"search_meetings", Mode::async, {text("query")},
         [](Ctx& c, const Args& a) { return from(search(c.state, a.text("query"))); }});
}

}  // namespace tq::commands
