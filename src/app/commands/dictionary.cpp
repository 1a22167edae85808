// The personal dictionary's commands. Each takes the database lock only around its own store
// calls; the scans read their source first and store after.
#include "app/commands/dictionary.hpp"

#include <algorithm>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "core/diagnostics.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace tq::commands {

namespace {

using dictionary::ScanResult;
using dictionary::ScanStatus;

// 30 × 24 × 3,600 × 1,000 is above the 32-bit signed maximum of 2,147,483,647, so the type has to
// stay 64-bit.
constexpr int64_t kStaleMs = 2'592'000'000;  // 30 days
// A day is 1,440 minutes, so these are 60 days and 30 days. Both are positive; the fetch negates
// the first.
constexpr int64_t kCalendarBackMinutes = 86'400, kCalendarAheadMinutes = 43'200;
// Only reported to the caller of the list. select_prompt_terms is not passed this number, so
// changing it here alone does not change which terms are selected.
constexpr uint64_t kPromptCap = 40;

// For scans that end without storing anything. The result is still a success to its callers, so a
// missing calendar or a failed read reaches the command's caller as a status rather than a
// rejection.
ScanResult status_only(ScanStatus s, std::optional<std::string> detail = std::nullopt) {
  ScanResult r;
  r.status = s;
  r.detail = std::move(detail);
  return r;
}

// Stores what a scan found, prunes the source's stale terms and records the seeding. Pruning
// runs only here, so a source that stops giving terms keeps the ones it gave.
Result<ScanResult> store_scanned(app::AppState& st, std::string_view source,
                                 const std::vector<dictionary::ScannedItem>& items) {
  // One hold covers the upsert, the prune and the count, so no other user of this lock can change
  // the terms between them.
  auto db = st.db.lock();
  auto counts = dictionary::upsert_scanned(*db, source, items);
  // A failed upsert returns before the prune, so no old term is deleted unless the scan was
  // stored. The prune's own result is dropped: if it fails, the scan still counts as ok. With now
  // at 10,000,000,000 ms its cutoff is 7,408,000,000.
  if (!counts.ok()) return Error(counts.error().message());
  (void)db->delete_stale_dictionary_terms(source, dictionary::now_ms() - kStaleMs);
  // The number recorded is the size of the whole dictionary, not of this source. A failed read
  // records 0 and does not fail the scan.
  auto all = db->list_dictionary_terms();
  dictionary::record_seeded(source, all.ok() ? all->size() : 0);
  ScanResult r;
  r.status = ScanStatus::ok;
  r.added = counts->first;
  r.refreshed = counts->second;
  return r;
}

Json terms_json(const std::vector<dictionary::DictionaryTerm>& terms) {
  Json out = Json::array();
  for (const auto& t : terms) out.push_back(t.to_json());
  return out;
}

// Terms and toggles are read under one hold, so activeCount is worked out from the same state that
// the answer shows.
Result<Json> list(app::AppState& st) {
  auto db = st.db.lock();
  TQ_TRY_ASSIGN(auto terms, db->list_dictionary_terms());
  TQ_TRY_ASSIGN(auto toggles, db->dictionary_source_toggles());
  const auto selected = dictionary::select_prompt_terms(terms, toggles);
  Json j = Json::object();
  j["terms"] = terms_json(terms);
  j["sources"] = toggles.to_json();
  j["activeCount"] = static_cast<uint64_t>(selected.size());
  j["cap"] = kPromptCap;
  return j;
}

Result<Json> people_names(app::AppState& st) {
  std::vector<std::string> names;
  {
    // The braces end the hold before the sorting, which needs only the local names.
    auto db = st.db.lock();
    TQ_TRY_ASSIGN(auto toggles, db->dictionary_source_toggles());
    TQ_TRY_ASSIGN(auto terms, db->list_dictionary_terms());
    // The loop variable is a mutable reference so that the name can be moved out; the terms are a
    // local list that is not used again.
    for (auto& t : terms)
      if (t.enabled && t.is_person && toggles.allows(t.source)) names.push_back(std::move(t.term));
  }
  // std::unique drops only neighbouring equals, so the sort must come first: Ann, Bob, Ann becomes
  // Ann, Ann, Bob and then Ann, Bob. The comparison is exact, so "ann" and "Ann" both stay.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return Json(names);
}

// A UUID in its usual 36-character form loses 4 hyphens, which gives an id of 35 characters with
// the prefix.
std::string manual_id() {
  std::string hex = random::uuid_v4();
  std::erase(hex, '-');
  return "dt_" + hex;
}

// A duplicate is a successful answer that carries the existing term's id; only blank input and
// database failures are errors. Both answers have the same three keys, with null where a value
// does not apply.
Result<Json> add(app::AppState& st, const std::string& raw) {
  auto clean = dictionary::sanitize_term(raw);
  if (!clean) return Error("enter a term first");
  const std::string fold = dictionary::term_fold(*clean);
  Json answer = Json::object();
  // Held from the lookup to the insert, so two calls adding the same term cannot both find it
  // absent.
  auto db = st.db.lock();
  TQ_TRY_ASSIGN(auto existing, db->dictionary_term_by_fold(fold));
  if (existing) {
    answer["duplicate"] = true;
    answer["term"] = nullptr;
    answer["existingId"] = existing->id;
    return answer;
  }
  dictionary::DictionaryTerm t;
  t.id = manual_id();
  t.term = *clean;
  // store_scanned is called with "calendar" and "contacts" only, so its prune is not asked to
  // delete manual terms.
  t.source = "manual";
  t.last_seen_at = t.created_at = dictionary::now_ms();
  TQ_TRY(db->insert_dictionary_term(t));
  // The term is already stored here, so a failed count is recorded as 0 instead of failing the
  // command.
  auto all = db->list_dictionary_terms();
  dictionary::record_seeded("manual", all.ok() ? all->size() : 0);
  answer["duplicate"] = false;
  answer["term"] = t.to_json();
  answer["existingId"] = nullptr;
  return answer;
}

// Works element by element: one that cannot be parsed, looked up or inserted is skipped and the
// rest go on. The return value counts the inserts that succeeded.
uint64_t restore(app::AppState& st, const Json& elements) {
  uint64_t inserted = 0;
  auto db = st.db.lock();
  for (const Json& e : elements) {
    auto t = dictionary::DictionaryTerm::from_json(e);
    if (!t.ok()) continue;
    const std::string fold = dictionary::term_fold(t->term);
    if (fold.empty()) continue;
    auto found = db->dictionary_term_by_fold(fold);
    // Because each insert comes before the next lookup, this also catches repeats within the list.
    // Three elements of which two fold alike give a count of 2.
    if (!found.ok() || found.value()) continue;
    // As it was removed: its own id, source, flags and times.
    if (db->insert_dictionary_term(t.value()).ok()) ++inserted;
  }
  return inserted;
}

// Rescans a source only if the dictionary still holds a term from it, so one whose terms were all
// removed is left alone.
Result<Json> refresh(Ctx& c) {
  bool contacts = false, calendar = false;
  {
    // store_scanned takes this same lock, so the hold has to end before the scans start.
    auto db = c.state.db.lock();
    TQ_TRY_ASSIGN(auto terms, db->list_dictionary_terms());
    for (const auto& t : terms) {
      contacts = contacts || t.source == "contacts";
      calendar = calendar || t.source == "calendar";
    }
  }
  // Holds zero to two results, contacts before calendar. A scan that returns an error ends the
  // refresh; one that returns a status such as empty does not.
  Json out = Json::array();
  if (contacts) {
    TQ_TRY_ASSIGN(ScanResult r, scan_contacts_terms(c.app, c.state));
    out.push_back(r.to_json());
  }
  if (calendar) {
    TQ_TRY_ASSIGN(ScanResult r, scan_calendar_terms(c.app, c.state));
    out.push_back(r.to_json());
  }
  return out;
}

// Rejects only when the Result itself failed, as when storing fails. Scan statuses, including
// error, resolve.
Outcome scan_answer(const Result<ScanResult>& r) {
  return r.ok() ? Outcome::resolve(r->to_json()) : Outcome::reject(r.error().message());
}

}  // namespace

Result<ScanResult> scan_calendar_terms(app::App& app, app::AppState& st) {
  auto client = google_provider(app);
  if (!client.ok()) return status_only(ScanStatus::no_calendar);
  // Declared outside the braces so that the events outlive the calendar lock; the empty list is
  // just a starting value.
  Result<std::vector<calendar::CalendarEvent>> events = std::vector<calendar::CalendarEvent>{};
  {
    auto cal = st.calendar.lock();
    if (cal->accounts().empty()) return status_only(ScanStatus::no_calendar);
    events = cal->fetch_events(client.value(), -kCalendarBackMinutes, kCalendarAheadMinutes);
  }
  // The diagnostics get the full error chain, while the caller gets only the message.
  if (!events.ok()) {
    diagnostics::record_app_error("dictionary", "calendar scan failed: " + events.error().chain());
    return status_only(ScanStatus::error, events.error().message());
  }
  const auto items = dictionary::calendar_terms(events.value());
  // Returning before store_scanned also skips the prune, so an empty calendar window does not age
  // out earlier terms.
  if (items.empty()) return status_only(ScanStatus::empty);
  return store_scanned(st, "calendar", items);
}

Result<ScanResult> scan_contacts_terms(app::App& app, app::AppState& st) {
  // Shared ownership, copied into the job below, keeps the source alive while the pool reads it.
  // Without one, the argument-less scan_contacts is used.
  std::shared_ptr<contacts::Source> source = st.services ? st.services->contacts : nullptr;
  // The read waits up to 30 s for the address books: on the blocking pool, holding no lock.
  dictionary::ContactsScan scan = app.runtime().block_on(
      [source] { return source ? dictionary::scan_contacts(*source) : dictionary::scan_contacts(); });
  if (scan.error) {
    diagnostics::record_app_error("dictionary", "contacts scan failed: " + scan.error->message);
    return status_only(scan.error->status, scan.error->message);
  }
  if (scan.items.empty()) return status_only(ScanStatus::empty);
  return store_scanned(st, "contacts", scan.items);
}

void dictionary_autoscan_task(app::App& app, app::AppState& st) {
  auto r = scan_calendar_terms(app, st);
  if (!r.ok()) {
    log("[dictionary] ", "calendar autoscan skipped: {}", r.error().message());
    return;
  }
  // A scan that changed nothing, or ended with another status, leaves no line here.
  if (r->status == ScanStatus::ok && (r->added > 0 || r->refreshed > 0))
    log("[dictionary] ", "calendar autoscan: {} added, {} refreshed", r->added, r->refreshed);
}

void register_dictionary(Registry& r) {
  r.add({"dictionary_list", Mode::async, {}, [](Ctx& c, const Args&) { return from(list(c.state)); }});
  r.add({"dictionary_remove", Mode::async, {text("id")}, [](Ctx& c, const Args& a) {
           auto db = c.state.db.lock();
           return from(db->delete_dictionary_term(a.text("id")));
         }});
  r.add({"dictionary_set_enabled", Mode::async, {text("id"), boolean("enabled")}, [](Ctx& c, const Args& a) {
           auto db = c.state.db.lock();
           return from(db->set_dictionary_term_enabled(a.text("id"), a.boolean("enabled")));
         }});
  r.add({"dictionary_set_source_enabled", Mode::async, {text("source"), boolean("enabled")},
         [](Ctx& c, const Args& a) {
           auto db = c.state.db.lock();
           return from(db->set_dictionary_source_enabled(a.text("source"), a.boolean("enabled")));
         }});
  r.add({"dictionary_people_names", Mode::async, {}, [](Ctx& c, const Args&) { return from(people_names(c.state)); }});
  r.add({"dictionary_bias_status", Mode::sync, {}, [](Ctx& c, const Args&) {
           // The lock is a temporary that ends with this statement, so the JSON is built from the
           // copy without it. The slot is filled by finalize_recording; until then the answer is
           // null.
           std::optional<dictionary::BiasStatus> copy = *c.state.dictionary_bias.lock();
           return Outcome::resolve(copy ? copy->to_json() : Json(nullptr));
         }});
  r.add({"dictionary_open_contacts_settings", Mode::sync, {}, [](Ctx&, const Args&) {
           log("[dictionary] ", "contacts come from Evolution Data Server and need no permission; nothing to open");
           return Outcome::resolve(nullptr);
         }});

  r.add({"dictionary_add", Mode::async, {text("term")}, [](Ctx& c, const Args& a) {
           return from(add(c.state, a.text("term")));
         }});
  r.add({"dictionary_set_pinned", Mode::async, {text("id"), boolean("pinned")}, [](Ctx& c, const Args& a) {
           auto db = c.state.db.lock();
           return from(db->set_dictionary_term_pinned(a.text("id"), a.boolean("pinned")));
         }});
  // Answers with the removed terms in the form dictionary_restore reads back, so a caller can keep
  // the answer and undo the removal.
  r.add({"dictionary_remove_all", Mode::async, {}, [](Ctx& c, const Args&) {
           auto db = c.state.db.lock();
           auto removed = db->delete_all_dictionary_terms();
           if (!removed.ok()) return Outcome::reject(removed.error().message());
           return Outcome::resolve(terms_json(removed.value()));
         }});
  r.add({"dictionary_restore", Mode::async,
         {records("terms", [](const Json& v) -> Status {
            auto t = dictionary::DictionaryTerm::from_json(v);
            if (!t.ok()) return std::move(t).error();
            return ok();
          })},
         [](Ctx& c, const Args& a) { return Outcome::resolve(restore(c.state, a.json("terms"))); }});
  r.add({"dictionary_scan_contacts", Mode::async, {},
         [](Ctx& c, const Args&) { return scan_answer(scan_contacts_terms(c.app, c.state)); }});
  r.add({"dictionary_scan_calendar", Mode::async, {},
         [](Ctx& c, const Args&) { return scan_answer(scan_calendar_terms(c.app, c.state)); }});
  r.add({"dictionary_refresh", Mode::async, {}, [](Ctx& c, const Args&) { return from(refresh(c)); }});
}

}  // namespace tq::commands
