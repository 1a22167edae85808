// Personal dictionary terms and the per-source switches.
#include "core/db.hpp"
#include "core/db_internal.hpp"

namespace tq::db {

using detail::execute;
using detail::query;
using detail::query_one;
using detail::Row;

namespace {

// The order here is a contract with map_term, which reads by position: a column added, dropped or
// moved must change there too. term_fold is left out, so the terms handed back do not carry it.
constexpr const char* kTermColumns = "id, term, source, enabled, pinned, is_person, last_seen_at, created_at";

// Stops at the first column that fails its strict read, so one bad row fails the whole list
// instead of being skipped.
Result<dictionary::DictionaryTerm> map_term(const Row& r) {
  dictionary::DictionaryTerm t;
  TQ_TRY_ASSIGN(t.id, r.text(0));
  TQ_TRY_ASSIGN(t.term, r.text(1));
  TQ_TRY_ASSIGN(t.source, r.text(2));
  TQ_TRY_ASSIGN(t.enabled, r.boolean(3));
  TQ_TRY_ASSIGN(t.pinned, r.boolean(4));
  TQ_TRY_ASSIGN(t.is_person, r.boolean(5));
  TQ_TRY_ASSIGN(t.last_seen_at, r.int64(6));
  TQ_TRY_ASSIGN(t.created_at, r.int64(7));
  return t;
}

}  // namespace

Result<std::vector<dictionary::DictionaryTerm>> Db::list_dictionary_terms() {
  // Newest first; terms created at the same time fall back to term_fold order, which keeps their
  // listing stable.
  return query<dictionary::DictionaryTerm>(
      conn_, fmt::format("SELECT {} FROM dictionary_terms ORDER BY created_at DESC, term_fold ASC", kTermColumns),
      {}, map_term);
}

Status Db::insert_dictionary_term(const dictionary::DictionaryTerm& t) {
  // The fold is derived here from the term, so a caller cannot store one that disagrees with it.
  std::string fold = dictionary::term_fold(t.term);
  TQ_TRY(execute(conn_,
                 "INSERT INTO dictionary_terms\n"
                 "(id, term, term_fold, source, enabled, pinned, is_person, last_seen_at, created_at)\n"
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                 {t.id, t.term, fold, t.source, t.enabled, t.pinned, t.is_person, t.last_seen_at, t.created_at}));
  return ok();
}

// The argument is compared as given, so the caller must pass text already run through
// dictionary::term_fold. No matching row gives an empty optional, not an error.
Result<std::optional<dictionary::DictionaryTerm>> Db::dictionary_term_by_fold(std::string_view fold) {
  return query_one<dictionary::DictionaryTerm>(
      conn_, fmt::format("SELECT {} FROM dictionary_terms WHERE term_fold = ?1", kTermColumns), {fold}, map_term);
}

Status Db::touch_dictionary_term(std::string_view id, int64_t last_seen_at) {
  // Values bind by position, so the time comes before the id. The new time replaces the old one
  // even if it is earlier, and the row count is dropped, so an unknown id still returns ok.
  TQ_TRY(execute(conn_, "UPDATE dictionary_terms SET last_seen_at = ?1 WHERE id = ?2", {last_seen_at, id}));
  return ok();
}

Status Db::delete_dictionary_term(std::string_view id) {
  TQ_TRY(execute(conn_, "DELETE FROM dictionary_terms WHERE id = ?1", {id}));
  return ok();
}

Result<std::vector<dictionary::DictionaryTerm>> Db::delete_all_dictionary_terms() {
  // Read first: the caller keeps the list to undo, so nothing is deleted unless it was read.
  TQ_TRY_ASSIGN(auto terms, list_dictionary_terms());
  TQ_TRY(execute(conn_, "DELETE FROM dictionary_terms"));
  return terms;
}

Result<int64_t> Db::delete_stale_dictionary_terms(std::string_view source, int64_t cutoff_ms) {
  // The comparison is strict: with a cutoff of 1000, a term last seen at 999 goes and one at 1000
  // stays. Pinned terms stay at any age, while disabled ones get no such exemption. The result is
  // the number of rows deleted.
  return execute(conn_,
                 "DELETE FROM dictionary_terms\n"
                 "WHERE source = ?1 AND pinned = 0 AND last_seen_at < ?2",
                 {source, cutoff_ms});
}

Status Db::set_dictionary_term_enabled(std::string_view id, bool enabled) {
  TQ_TRY(execute(conn_, "UPDATE dictionary_terms SET enabled = ?1 WHERE id = ?2", {enabled, id}));
  return ok();
}

Status Db::set_dictionary_term_pinned(std::string_view id, bool pinned) {
  TQ_TRY(execute(conn_, "UPDATE dictionary_terms SET pinned = ?1 WHERE id = ?2", {pinned, id}));
  return ok();
}

Result<dictionary::SourceToggles> Db::dictionary_source_toggles() {
  struct Switch {
    std::string source;
    bool enabled;
  };
  TQ_TRY_ASSIGN(auto rows, query<Switch>(conn_, "SELECT source, enabled FROM dictionary_sources", {},
                                         [](const Row& r) -> Result<Switch> {
                                           Switch s;
                                           TQ_TRY_ASSIGN(s.source, r.text(0));
                                           TQ_TRY_ASSIGN(s.enabled, r.boolean(1));
                                           return s;
                                         }));
  // A source with no row keeps the default from SourceToggles, and a row whose name matches no
  // branch changes nothing.
  dictionary::SourceToggles t;
  for (const auto& s : rows) {
    if (s.source == "manual")
      t.manual = s.enabled;
    else if (s.source == "contacts")
      t.contacts = s.enabled;
    else if (s.source == "calendar")
      t.calendar = s.enabled;
  }
  return t;
}

Status Db::set_dictionary_source_enabled(std::string_view source, bool enabled) {
  // Checked before any SQL runs, so a misspelt name, or one in other letter case, fails without
  // leaving a stray row.
  if (source != "manual" && source != "calendar" && source != "contacts" && source != "learned")
    return make_error("unknown dictionary source: {}", source);
  // The first call for a source inserts its row and later calls overwrite enabled in place. The
  // conflict clause depends on source being unique in the table.
  TQ_TRY(execute(conn_,
                 "INSERT INTO dictionary_sources (source, enabled) VALUES (?1, ?2)\n"
                 "ON CONFLICT(source) DO UPDATE SET enabled = excluded.enabled",
                 {source, enabled}));
  return ok();
}

}  // namespace tq::db
