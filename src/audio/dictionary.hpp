#pragma once
// Personal dictionary: terms, their folding key and the per-source switches, the scans
// that fill it (Contacts, calendar invitees), the glossary prompt it gives the speech model
// and the correction of finished transcripts.
// The term type, the folding key and the switches are the store's, in core.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dictionary_types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace tq::dictionary {

// ---- scans ---------------------------------------------------------------------------------

enum class ScanStatus { ok, denied, empty, error, no_calendar };
// "ok", "denied", "empty", "error", "no_calendar".
std::string_view scan_status_name(ScanStatus s);

struct ScanResult {
  ScanStatus status = ScanStatus::ok;
  uint64_t added = 0;
  uint64_t refreshed = 0;
  std::optional<std::string> detail;
  // {"status", "added", "refreshed", "detail"} in that order.
  Json to_json() const;
};

// One scanned candidate, already sanitised.
struct ScannedItem {
  std::string text;
  bool is_person = false;
  bool operator==(const ScannedItem&) const = default;
};

struct ScanError {
  ScanStatus status = ScanStatus::error;  // denied or error
  std::string message;
};

struct ContactsScan {
  std::vector<ScannedItem> items;
  std::optional<ScanError> error;
};

}  // namespace tq::dictionary

namespace tq::contacts {
class Source;
struct Contact;
}  // namespace tq::contacts
namespace tq::calendar {
struct CalendarEvent;
}
namespace tq::db {
class Db;
}
namespace tq::transcriber {
struct Segment;
}

namespace tq::dictionary {

// Wall clock in ms since the Unix epoch; 0 when the clock reads before it.
int64_t now_ms();

// Controls dropped, whitespace runs collapsed to one space and trimmed; nothing when empty
// or longer than 64 characters.
std::optional<std::string> sanitize_term(std::string_view raw);

// The user's address books: a name (first and last) and an organisation per contact, in
// that order, not de-duplicated. Blocks for up to 30 s: run it off the main thread.
ContactsScan scan_contacts();
ContactsScan scan_contacts(contacts::Source& source);
// The same pairing over contacts already read.
std::vector<ScannedItem> contact_items(const std::vector<contacts::Contact>& people);

// Invitee names and company names from their mail domains, each folding key once.
std::vector<ScannedItem> calendar_terms(const std::vector<calendar::CalendarEvent>& events);

// Stores new terms of the source and refreshes the ones it already owns; terms of other
// sources are left alone. Answers (added, refreshed). The caller holds the database lock.
Result<std::pair<uint64_t, uint64_t>> upsert_scanned(db::Db& db, std::string_view source,
                                                     const std::vector<ScannedItem>& items);

// "lt10", "10_100", "100_500" or "gt500".
std::string_view size_bucket(uint64_t count);
// Usage event "dictionary_seeded"; best effort.
void record_seeded(std::string_view source, uint64_t count);

// ---- glossary, correction and bias status -------------------------------------------------

struct PromptBuild {
  std::vector<DictionaryTerm> terms;  // every stored term, newest first
  std::optional<std::string> prompt;  // "Glossary: a, b." or nothing
  uint64_t active_terms = 0;
  SourceToggles toggles;
};

struct BiasStatus {
  bool applied = false;
  uint64_t active_terms = 0;
  uint64_t corrections = 0;
  int64_t at_ms = 0;
  bool operator==(const BiasStatus&) const = default;
  // {"applied", "activeTerms", "corrections", "atMs"} in that order.
  Json to_json() const;
};

inline constexpr size_t kPromptMaxTerms = 40;
inline constexpr int64_t kPromptBudget = 200;

// Whether a folded word is one of the common words never corrected.
bool is_stop_word(std::string_view folded);

// The glossary's terms in order: enabled and allowed, pinned first, then by source rank,
// recency, folding key and text, within 40 terms and the budget.
std::vector<const DictionaryTerm*> select_prompt_terms(const std::vector<DictionaryTerm>& terms,
                                                       const SourceToggles& toggles);
// "Glossary: " + texts joined by ", " + "."; nothing for no term.
std::optional<std::string> glossary_text(const std::vector<const DictionaryTerm*>& selected);
// The caller holds the database lock.
Result<PromptBuild> prompt_from_db(db::Db& db);

// Replaces transcript word runs that sound like a term by the term's spelling; answers the
// number of replacements. Only texts change.
uint64_t correct_segments(std::vector<transcriber::Segment>& segments, const std::vector<DictionaryTerm>& terms,
                          const SourceToggles& toggles);

// Usage event "dictionary_bias_applied" with "outcome={}"; best effort.
void record_bias(std::string_view outcome);

inline constexpr std::string_view kStatusEvent = "dictionary://status";

// The finalisation's use of the dictionary on its final segments: with stored terms it runs
// the correction, logs the outcome ("ok", or "FAILED" when the prompt could not be applied)
// and records the usage event; with none, a failed prompt still records "failed". Answers
// the status to keep and send as kStatusEvent, or nothing when the prompt was applied over
// an empty store (the previous status then stays).
std::optional<BiasStatus> finish_bias(const PromptBuild& build, bool applied,
                                      std::vector<transcriber::Segment>& segments);
// The same for a build that either worked or failed as a whole (no terms known).
std::optional<BiasStatus> finish_bias(const Result<PromptBuild>& build,
                                      std::vector<transcriber::Segment>& segments);

}  // namespace tq::dictionary
