#pragma once
// Personal dictionary: terms, their folding key and the per-source switches, the scans
// that fill it (Contacts, calendar invitees), the glossary prompt it gives the speech model
// and the correction of finished transcripts.
// The term type, the folding key and the switches are inline so the meeting store (core)
// can use them without linking the audio library; the rest lives in dictionary.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace tq::dictionary {

// The comparison key of a term: trimmed, then each character lower-cased on its own (no
// context, so a final sigma folds like any other sigma; one character may become several).
inline std::string term_fold(std::string_view s) {
  std::string out;
  std::string one;
  for (char32_t c : text::decode_utf8(text::trim(s))) {
    one.clear();
    text::append_utf8(one, c);
    out += text::to_lower(one);
  }
  return out;
}

struct DictionaryTerm {
  std::string id;
  std::string term;
  std::string source;  // "manual", "learned", "contacts" or "calendar"
  bool enabled = true;
  bool pinned = false;
  bool is_person = false;
  int64_t last_seen_at = 0;  // Unix ms
  int64_t created_at = 0;    // Unix ms

  bool operator==(const DictionaryTerm&) const = default;

  Json to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["term"] = term;
    j["source"] = source;
    j["enabled"] = enabled;
    j["pinned"] = pinned;
    j["isPerson"] = is_person;
    j["lastSeenAt"] = last_seen_at;
    j["createdAt"] = created_at;
    return j;
  }

  // All eight keys are required; other keys are ignored. The positional array form of the
  // same eight values is accepted too.
  static Result<DictionaryTerm> from_json(const Json& v) {
    static constexpr const char* kKeys[] = {"id",       "term",       "source",    "enabled",
                                            "pinned",   "isPerson",   "lastSeenAt", "createdAt"};
    Json obj;
    if (v.is_array()) {
      if (v.size() != 8) return make_error("invalid length {}, expected 8 elements", v.size());
      obj = Json::object();
      for (size_t i = 0; i < 8; ++i) obj[kKeys[i]] = v[i];
    } else if (v.is_object()) {
      obj = v;
    } else {
      return make_error("invalid type: expected a dictionary term");
    }
    DictionaryTerm t;
    TQ_TRY_ASSIGN(t.id, json::get_string(obj, "id"));
    TQ_TRY_ASSIGN(t.term, json::get_string(obj, "term"));
    TQ_TRY_ASSIGN(t.source, json::get_string(obj, "source"));
    TQ_TRY_ASSIGN(t.enabled, json::get_bool(obj, "enabled"));
    TQ_TRY_ASSIGN(t.pinned, json::get_bool(obj, "pinned"));
    TQ_TRY_ASSIGN(t.is_person, json::get_bool(obj, "isPerson"));
    TQ_TRY_ASSIGN(t.last_seen_at, json::get_int(obj, "lastSeenAt"));
    TQ_TRY_ASSIGN(t.created_at, json::get_int(obj, "createdAt"));
    return t;
  }
};

// Per-source switches; a source with no stored switch is on. "learned" follows "manual".
struct SourceToggles {
  bool manual = true;
  bool contacts = true;
  bool calendar = true;

  bool operator==(const SourceToggles&) const = default;

  bool allows(std::string_view source) const {
    if (source == "manual" || source == "learned") return manual;
    if (source == "contacts") return contacts;
    if (source == "calendar") return calendar;
    return false;
  }

  Json to_json() const {
    Json j = Json::object();
    j["manual"] = manual;
    j["contacts"] = contacts;
    j["calendar"] = calendar;
    return j;
  }
};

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
