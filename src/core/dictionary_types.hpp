#pragma once
// Dictionary terms, their folding key and the per-source switches, as the store holds them.
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace tq::dictionary
