/*
 * Keeps a dictionary of names and terms and uses it to improve transcripts. Contacts and calendar
 * events are turned into cleaned terms, which upsert_scanned stores under a folded key.
 * prompt_from_db loads the terms and builds a glossary prompt from the best-ranked ones;
 * finish_bias later takes the same PromptBuild together with the transcribed segments, corrects
 * words that sound like a term and reports what was done. Folded text is the common ground for
 * storing, ordering, stop words and matching.
 */
#include "audio/dictionary.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "audio/transcriber.hpp"
#include "core/calendar_types.hpp"
#include "core/db.hpp"
#include "core/diagnostics.hpp"
#include "platform/contacts.hpp"
#include "speakers/speaker_resolve.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace tq::dictionary {
namespace {

// Counted in code points, not bytes.
constexpr size_t kMaxTermChars = 64;
constexpr int64_t kContactsTimeoutMs = 30'000;
constexpr size_t kMaxPhraseWords = 4;

// Free mail services and the mail domains of large access providers: an invitee there
// tells nothing about a company.
constexpr const char* kConsumerDomains[] = {
    "gmail.com",   "googlemail.com", "yahoo.com",  "outlook.com", "hotmail.com", "live.com",
    "msn.com",     "icloud.com",     "me.com",     "aol.com",     "proton.me",   "protonmail.com",
    "gmx.com",     "web.de",         "comcast.net", "verizon.net",
};

// Common words (English and French) that are never corrected and never make up a term.
constexpr std::string_view kStopWords =
    "the and that have has had for not with you this but his her hers they them then than from "
    "she will would there their what about which when make makes made can could like time just "
    "him know take takes into year years your yours good some them see other then now look looks "
    "only come comes over think also back after use uses two how our work works first well way "
    "even new want wants because any these give gives day days most was were been being are is "
    "am be do does did done say says said get gets got may might must shall should here where who "
    "whom why all each every both few more much many such off out own same so too very one still "
    "mean means meant call calls called need needs right left sure thing things kind sort part "
    "people person point week weeks month months today great little long last next keep keeps "
    "kept talk talks team teams meet meets meeting meetings mark marks bill bills check checks "
    "share shares case cases plan plans deal deals sale sales les des une est pas que qui dans "
    "pour sur avec sont mais nous vous ils elles elle son ses leur leurs tout tous toute toutes "
    "plus bien fait faire comme aussi autre autres cette ces donc alors quand peut peux avoir "
    "etre suis sommes";

// Built on first use and shared from then on. The views point into the constant text, which lives
// as long as the program. Lookups are made with folded words, so entries must be in folded form,
// and exactly one space may stand between them: a double one would add an empty word.
const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> words = [] {
    std::unordered_set<std::string_view> w;
    std::string_view rest = kStopWords;
    while (!rest.empty()) {
      size_t sp = rest.find(' ');
      w.insert(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    return w;
  }();
  return words;
}

bool is_control_char(char32_t c) { return c < 32 || c == 127 || (c >= 128 && c <= 159); }

// Pieces between runs of Unicode whitespace.
std::vector<std::u32string> split_words(const std::u32string& s) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : s) {
    if (text::is_white_space(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied explicitly before the next
      // word.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// A lower rank goes into the prompt first. Manual and learned terms share a rank, so other
// criteria decide between them.
int source_rank(std::string_view source) {
  if (source == "manual" || source == "learned") return 1;
  if (source == "calendar") return 2;
  if (source == "contacts") return 3;
  return 4;
}

bool is_ascii_punct_not_apostrophe(char32_t c) {
  return c < 128 && c != U'\'' &&
         ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126));
}

// Signs of figures, addresses, paths and identifiers; a word with one of them inside its core is
// left as transcribed. split_word strips outer punctuation first, so the full stop after a
// sentence's last word does not count.
bool blocks_correction(char32_t c) {
  return (c >= U'0' && c <= U'9') || c == U'#' || c == U'&' || c == U'.' || c == U'/' || c == U':' ||
         c == U'=' || c == U'@' || c == U'\\' || c == U'_';
}

// The vectors run in parallel: index i describes the same word of the term in each of them.
struct Candidate {
  std::vector<std::string> words;  // as written in the term
  std::vector<std::string> folded;
  std::vector<size_t> folded_chars;
  std::vector<speaker_resolve::NameForm> forms;
};

// One transcribed word, with prefix + core + suffix giving the original text. stop and form are
// filled in just for eligible words, so eligible must be tested before they are read.
struct Word {
  std::string prefix, core, suffix;
  std::string folded;
  size_t folded_chars = 0;
  bool eligible = false;
  bool stop = false;
  speaker_resolve::NameForm form;
};

// Peels ASCII punctuation off both ends: "(don't)," gives the prefix "(", the core "don't" and the
// suffix "),". The apostrophe is not peeled. A word made of punctuation alone ends up whole in the
// prefix, with an empty core that is not eligible.
Word split_word(const std::u32string& w) {
  size_t a = 0;
  while (a < w.size() && is_ascii_punct_not_apostrophe(w[a])) ++a;
  size_t b = w.size();
  while (b > a && is_ascii_punct_not_apostrophe(w[b - 1])) --b;
  Word out;
  out.prefix = text::encode_utf8(w.substr(0, a));
  std::u32string core = w.substr(a, b - a);
  out.core = text::encode_utf8(core);
  out.suffix = text::encode_utf8(w.substr(b));
  out.folded = term_fold(out.core);
  out.folded_chars = text::scalar_count(out.folded);
  out.eligible = core.size() >= 3 && std::none_of(core.begin(), core.end(), blocks_correction);
  if (out.eligible) {
    out.stop = is_stop_word(out.folded);
    out.form = speaker_resolve::name_form(out.folded);
  }
  return out;
}

// Whether the candidate matches at word l; `changed` tells whether any word differs.
bool matches(const Candidate& c, const std::vector<Word>& words, size_t l) {
  const size_t k = c.words.size();
  if (l + k > words.size()) return false;
  bool changed = false;
  for (size_t i = 0; i < k; ++i) {
    const Word& w = words[l + i];
    if (!w.eligible) return false;
    // Punctuation after an inner word breaks the phrase: "blue, team" is not taken for a two-word
    // term.
    if (i + 1 < k && !w.suffix.empty()) return false;
    if (w.folded == c.folded[i]) continue;
    // A stop word may not be changed, even when it sounds like part of a term.
    if (w.stop) return false;
    size_t a = w.folded_chars, b = c.folded_chars[i];
    // Folded lengths may differ by at most two: 5 against 7 passes, 5 against 8 does not. The
    // larger is the one subtracted from, because size_t would wrap below zero.
    if ((a > b ? a - b : b - a) > 2) return false;
    if (!speaker_resolve::sound_alike(w.form, c.forms[i])) return false;
    changed = true;
  }
  return changed;
}

}  // namespace

// The qualified name is needed, as a plain now_ms() here would call itself. A clock before the
// Unix epoch gives 0.
int64_t now_ms() { return std::max<int64_t>(0, ::tq::now_ms()); }

std::string_view scan_status_name(ScanStatus s) {
  switch (s) {
    case ScanStatus::ok: return "ok";
    case ScanStatus::denied: return "denied";
    case ScanStatus::empty: return "empty";
    case ScanStatus::error: return "error";
    case ScanStatus::no_calendar: return "no_calendar";
  }
  // Reached just for a value outside the enumerators; with no default in the switch, compilers can
  // warn about a case left out.
  return "error";
}

Json ScanResult::to_json() const {
  Json j = Json::object();
  j["status"] = scan_status_name(status);
  j["added"] = added;
  j["refreshed"] = refreshed;
  // The key is present even without a detail, as null, so readers need not test for it.
  j["detail"] = detail ? Json(*detail) : Json(nullptr);
  return j;
}

Json BiasStatus::to_json() const {
  Json j = Json::object();
  j["applied"] = applied;
  j["activeTerms"] = active_terms;
  j["corrections"] = corrections;
  j["atMs"] = at_ms;
  return j;
}

// Brings a term to one clean line: " blue\t team\n" becomes "blue team". Text that is empty after
// cleaning or longer than 64 code points is refused, not shortened.
std::optional<std::string> sanitize_term(std::string_view raw) {
  // Whitespace controls (tab, line breaks) separate words like any space; the other
  // controls are dropped.
  std::u32string kept;
  for (char32_t c : text::decode_utf8(raw)) {
    // Asked before the control test, because a tab is both: dropping it as a control would glue
    // two words together.
    if (text::is_white_space(c)) kept.push_back(U' ');
    else if (!is_control_char(c)) kept.push_back(c);
  }
  std::u32string joined;
  for (const auto& w : split_words(kept)) {
    if (!joined.empty()) joined.push_back(U' ');
    joined += w;
  }
  if (joined.empty() || joined.size() > kMaxTermChars) return std::nullopt;
  return text::encode_utf8(joined);
}

std::vector<ScannedItem> contact_items(const std::vector<contacts::Contact>& people) {
  std::vector<ScannedItem> out;
  for (const auto& p : people) {
    // A missing first or last name leaves a stray space here, which sanitize_term removes. If both
    // are missing, nothing is left and no person is added.
    std::string joined = std::string(text::trim(p.first_name.value_or(""))) + " " +
                         std::string(text::trim(p.last_name.value_or("")));
    if (auto name = sanitize_term(joined); name && text::scalar_count(*name) >= 2)
      out.push_back({*name, true});
    if (p.organization) {
      if (auto org = sanitize_term(*p.organization); org && text::scalar_count(*org) >= 2)
        out.push_back({*org, false});
    }
  }
  return out;
}

// On failure the items stay empty and error says why. Refused access gets its own status, apart
// from timeouts and other errors.
ContactsScan scan_contacts(contacts::Source& source) {
  ContactsScan scan;
  contacts::ReadResult r = source.read_all(kContactsTimeoutMs);
  if (auto* f = std::get_if<contacts::Failure>(&r)) {
    if (f->kind == contacts::Failure::Kind::denied)
      scan.error = ScanError{ScanStatus::denied, "contacts access denied"};
    else if (f->kind == contacts::Failure::Kind::timed_out)
      scan.error = ScanError{ScanStatus::error, "contacts scan timed out"};
    else
      scan.error = ScanError{ScanStatus::error, f->message};
    return scan;
  }
  scan.items = contact_items(std::get<std::vector<contacts::Contact>>(r));
  return scan;
}

ContactsScan scan_contacts() { return scan_contacts(contacts::system_source()); }

std::vector<ScannedItem> calendar_terms(const std::vector<calendar::CalendarEvent>& events) {
  std::vector<ScannedItem> out;
  // Names and companies share this set of folded keys, so the first spelling met is the one kept,
  // across all events.
  std::set<std::string> seen;
  for (const auto& ev : events) {
    for (const auto& a : ev.attendees) {
      if (a.is_self) continue;
      // A display name with an "@" is most likely just the mail address again and makes no useful
      // term.
      if (a.name && a.name->find('@') == std::string::npos) {
        if (auto n = sanitize_term(*a.name); n && text::scalar_count(*n) >= 2 && seen.insert(term_fold(*n)).second)
          out.push_back({*n, true});
      }
      if (!a.email) continue;
      const std::string& mail = *a.email;
      size_t at = mail.rfind('@');
      // Text without an "@" is taken as a domain itself, but it still needs a dot to go further.
      std::string domain = at == std::string::npos ? mail : mail.substr(at + 1);
      if (domain.find('.') == std::string::npos) continue;
      domain = text::ascii_lower(domain);
      if (std::find(std::begin(kConsumerDomains), std::end(kConsumerDomains), domain) != std::end(kConsumerDomains))
        continue;
      std::u32string label = text::decode_utf8(domain.substr(0, domain.find('.')));
      // Only the part before the first dot is used: "example.co.uk" gives "example" and then
      // "Example". Labels of one or two characters are passed over. Decoding first lets the
      // capital be made from a whole code point, not from one byte of it.
      if (label.size() <= 2) continue;
      std::string company = text::to_upper(text::encode_utf8(label.substr(0, 1))) + text::encode_utf8(label.substr(1));
      // Mail addresses come from outside: keep the term invariant of sanitised text.
      auto clean = sanitize_term(company);
      if (clean && seen.insert(term_fold(*clean)).second) out.push_back({*clean, false});
    }
  }
  return out;
}

// The folded key decides whether a term is already known. An unknown one is inserted, one from the
// same source gets a new time, and one owned by another source is left alone and counted in
// neither number, so a scan never takes over a manual entry. A database error returns at once,
// without the counts so far.
Result<std::pair<uint64_t, uint64_t>> upsert_scanned(db::Db& db, std::string_view source,
                                                     const std::vector<ScannedItem>& items) {
  uint64_t added = 0, refreshed = 0;
  if (items.empty()) return std::make_pair(added, refreshed);
  // Read once, so that all items of a scan carry the same time.
  const int64_t now = now_ms();
  for (const auto& item : items) {
    std::string key = term_fold(item.text);
    if (key.empty()) continue;
    TQ_TRY_ASSIGN(auto existing, db.dictionary_term_by_fold(key));
    if (!existing) {
      DictionaryTerm t{"dt_" + random::uuid_v4(), item.text, std::string(source), true, false, item.is_person,
                       now, now};
      TQ_TRY(db.insert_dictionary_term(t));
      ++added;
    } else if (existing->source == source) {
      TQ_TRY(db.touch_dictionary_term(existing->id, now));
      ++refreshed;
    }
  }
  return std::make_pair(added, refreshed);
}

// The upper bounds are inclusive: 100 falls in "10_100", 101 in "100_500" and 501 in "gt500".
std::string_view size_bucket(uint64_t count) {
  if (count < 10) return "lt10";
  if (count <= 100) return "10_100";
  if (count <= 500) return "100_500";
  return "gt500";
}

void record_seeded(std::string_view source, uint64_t count) {
  (void)diagnostics::record_activation_event("dictionary_seeded",
                                             fmt::format("source={} size_bucket={}", source, size_bucket(count)));
}

bool is_stop_word(std::string_view folded) { return stop_words().count(folded) > 0; }

// The answer points into terms, so that vector must outlive it and stay unchanged. Pinned terms
// come first, then source rank, then the most recently seen; the folded and the written text
// settle ties, so the choice does not depend on the input order unless the terms are equal in all
// of these.
std::vector<const DictionaryTerm*> select_prompt_terms(const std::vector<DictionaryTerm>& terms,
                                                       const SourceToggles& toggles) {
  struct Keyed {
    const DictionaryTerm* t;
    std::string fold;
  };
  // The fold is computed once per term here instead of in every comparison of the sort.
  std::vector<Keyed> kept;
  for (const auto& t : terms)
    if (t.enabled && toggles.allows(t.source)) kept.push_back({&t, term_fold(t.term)});
  std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) {
    if (a.t->pinned != b.t->pinned) return a.t->pinned;
    int ra = source_rank(a.t->source), rb = source_rank(b.t->source);
    if (ra != rb) return ra < rb;
    if (a.t->last_seen_at != b.t->last_seen_at) return a.t->last_seen_at > b.t->last_seen_at;
    if (a.fold != b.fold) return a.fold < b.fold;
    return a.t->term < b.t->term;
  });
  std::vector<const DictionaryTerm*> out;
  int64_t budget = kPromptBudget;
  for (const auto& k : kept) {
    if (out.size() >= kPromptMaxTerms) break;
    int64_t c = static_cast<int64_t>(text::scalar_count(k.t->term));
    // A third of the characters, rounded up, plus one: 9 characters cost 4 and 10 cost 5.
    int64_t cost = (c + 2) / 3 + 1;
    // Stops instead of skipping, so a shorter term of lower rank never gets in ahead of one that
    // did not fit.
    if (cost > budget) break;
    budget -= cost;
    out.push_back(k.t);
  }
  return out;
}

std::optional<std::string> glossary_text(const std::vector<const DictionaryTerm*>& selected) {
  // No terms means no prompt at all, rather than a heading with nothing after it.
  if (selected.empty()) return std::nullopt;
  std::string s = "Glossary: ";
  for (size_t i = 0; i < selected.size(); ++i) {
    if (i) s += ", ";
    s += selected[i]->term;
  }
  s += ".";
  return s;
}

// Keeps the full term list and the toggles beside the prompt, because finish_bias corrects with
// them later. active_terms counts just the terms that made it into the prompt. If either read
// fails, the whole build fails.
Result<PromptBuild> prompt_from_db(db::Db& db) {
  PromptBuild b;
  TQ_TRY_ASSIGN(b.terms, db.list_dictionary_terms());
  TQ_TRY_ASSIGN(b.toggles, db.dictionary_source_toggles());
  auto selected = select_prompt_terms(b.terms, b.toggles);
  b.prompt = glossary_text(selected);
  b.active_terms = selected.size();
  return b;
}

// Rewrites the segments in place and returns the number of corrected terms, where a term of
// several words counts once. All enabled terms of allowed sources take part, including those the
// prompt had no room for.
uint64_t correct_segments(std::vector<transcriber::Segment>& segments, const std::vector<DictionaryTerm>& terms,
                          const SourceToggles& toggles) {
  std::vector<Candidate> cands;
  for (const auto& t : terms) {
    if (!t.enabled || !toggles.allows(t.source)) continue;
    auto words = split_words(text::decode_utf8(t.term));
    if (words.empty() || words.size() > kMaxPhraseWords) continue;
    Candidate c;
    bool usable = true;
    for (const auto& w : words) {
      std::string written = text::encode_utf8(w);
      std::string f = term_fold(written);
      size_t n = text::scalar_count(f);
      // One short or common word makes the whole term unusable, not just that word, since a phrase
      // is matched word by word.
      if (n < 3 || is_stop_word(f)) {
        usable = false;
        break;
      }
      c.words.push_back(std::move(written));
      c.forms.push_back(speaker_resolve::name_form(f));
      // Moved last, after the sound form has been taken from it.
      c.folded.push_back(std::move(f));
      c.folded_chars.push_back(n);
    }
    if (usable) cands.push_back(std::move(c));
  }
  // Longer phrases are tried first, so a two-word term wins over a one-word term at the same
  // place. Terms of equal length keep their list order.
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Candidate& a, const Candidate& b) { return a.words.size() > b.words.size(); });
  if (cands.empty() || segments.empty()) return 0;

  uint64_t total = 0;
  for (auto& seg : segments) {
    if (seg.text.empty()) continue;
    const std::u32string s = text::decode_utf8(seg.text);
    // gaps[i] is the whitespace before word i; gaps[n] the run after the last word.
    std::vector<std::u32string> gaps(1);
    std::vector<std::u32string> raw_words;
    // Splits the text while keeping its whitespace. For "a  b " the words are "a" and "b" and the
    // gaps are empty, two spaces and one space, so there is always one gap more than there are
    // words.
    for (size_t i = 0; i < s.size();) {
      if (text::is_white_space(s[i])) {
        gaps.back().push_back(s[i++]);
      } else {
        size_t j = i;
        while (j < s.size() && !text::is_white_space(s[j])) ++j;
        raw_words.push_back(s.substr(i, j - i));
        gaps.emplace_back();
        i = j;
      }
    }
    if (raw_words.empty()) continue;
    std::vector<Word> words;
    words.reserve(raw_words.size());
    for (const auto& w : raw_words) words.push_back(split_word(w));

    std::vector<std::optional<std::string>> repl(words.size());
    uint64_t here = 0;
    for (size_t l = 0; l < words.size();) {
      bool applied = false;
      for (const auto& c : cands) {
        if (!matches(c, words, l)) continue;
        // All words of the phrase take the term's spelling, also those that already matched when
        // folded. The punctuation around each one stays.
        for (size_t i = 0; i < c.words.size(); ++i)
          repl[l + i] = words[l + i].prefix + c.words[i] + words[l + i].suffix;
        ++here;
        // Jumps past the words just replaced, so none of them can take part in a second match.
        l += c.words.size();
        applied = true;
        break;
      }
      if (!applied) ++l;
    }
    // A segment without a match keeps its original text and is not put together again.
    if (here == 0) continue;
    std::string out = text::encode_utf8(gaps[0]);
    for (size_t i = 0; i < words.size(); ++i) {
      out += repl[i] ? *repl[i] : text::encode_utf8(raw_words[i]);
      out += text::encode_utf8(gaps[i + 1]);
    }
    seg.text = std::move(out);
    total += here;
  }
  return total;
}

void record_bias(std::string_view outcome) {
  (void)diagnostics::record_activation_event("dictionary_bias_applied", fmt::format("outcome={}", outcome));
}

// With terms present, corrections run even when the prompt was not applied, though active_terms is
// then reported as 0. An empty dictionary and no failure leaves nothing to tell and gives nullopt;
// an empty one with a failure still yields a status, with applied false.
std::optional<BiasStatus> finish_bias(const PromptBuild& build, bool applied,
                                      std::vector<transcriber::Segment>& segments) {
  BiasStatus st;
  st.applied = applied;
  if (!build.terms.empty()) {
    st.active_terms = applied ? build.active_terms : 0;
    st.corrections = correct_segments(segments, build.terms, build.toggles);
    log("[dictionary] ", "bias={} active_terms={} corrections={}", applied ? "ok" : "FAILED", st.active_terms,
        st.corrections);
    record_bias(applied ? "ok" : "failed");
  } else if (applied) {
    return std::nullopt;
  } else {
    record_bias("failed");
  }
  st.at_ms = now_ms();
  return st;
}

std::optional<BiasStatus> finish_bias(const Result<PromptBuild>& build,
                                      std::vector<transcriber::Segment>& segments) {
  // A failed build is passed on as an empty one that was not applied, so it ends in the failure
  // status with no corrections. A successful build counts as applied.
  return finish_bias(build.ok() ? build.value() : PromptBuild{}, build.ok(), segments);
}

}  // namespace tq::dictionary
