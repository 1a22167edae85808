/*
 * Decides whether a piece of text can serve as a person's name, and builds the normalised keys
 * under which names and words are compared. Text goes through sanitize_name first, which trims it
 * and checks its shape; is_plausible_person_name then tests that result word by word against the
 * word lists. The lists hold lower-case unaccented letters and are matched exactly, so a word must
 * pass through letter_key or plausibility_key before the lookup. The lists are built on first use
 * and constant afterwards. The rest reads two environment switches and turns suggestion and hint
 * sources into text and back.
 */
#include "speakers/speaker_id.hpp"

#include <string_view>
#include <unordered_set>

#include "util/env.hpp"
#include "util/text.hpp"

namespace tq::speaker_id {

namespace {

using WordSet = std::unordered_set<std::string_view>;

// The set stores views, not copies. That holds because string literals live as long as the
// program; an entry built from a temporary string would dangle.
const WordSet& interjections() {
  static const WordSet s = {
      "sorry", "please", "thanks", "thank", "welcome", "pardon", "excuse", "apologies", "congrats",
      "congratulations", "cheers", "bye", "goodbye", "hello", "hi", "hey", "morning", "afternoon",
      "evening", "okay", "ok", "yes", "yeah", "yep", "yup", "no", "nope", "sure", "correct", "right",
      "exactly", "absolutely", "definitely", "certainly", "indeed", "agreed", "understood", "gotcha",
      "perfect", "great", "good", "nice", "awesome", "cool", "fine", "wonderful", "fantastic",
      "excellent", "amazing", "interesting", "alright", "well", "anyway", "anyhow", "um", "uh", "hmm",
      "huh", "wow", "oops", "whoops", "oh", "ah", "so", "and", "but", "also", "now", "then", "look",
      "listen", "wait", "hold", "actually", "basically", "honestly", "seriously", "totally", "really"};
  return s;
}

// Words of meeting-app chrome that are read off the window but are nobody's name.
const WordSet& meeting_app_words() {
  static const WordSet s = {
      "mute", "muted", "unmute", "unmuted", "record", "recording", "paused", "zoom", "webex", "teams",
      "meet", "skype", "slack", "discord", "facetime", "meeting", "call", "chat", "share", "sharing",
      "screen", "present", "presenting", "stop", "start", "video", "camera", "mic", "microphone",
      "audio", "sound", "speaker", "speakers", "view", "gallery", "grid", "pin", "pinned",
      "participants", "participant", "attendees", "host", "cohost", "guest", "organizer", "you", "me",
      "everyone", "unknown", "waiting", "room", "lobby", "live", "caption", "captions", "subtitles",
      "transcript", "leave", "join", "end", "exit"};
  return s;
}

// One of these words is enough to refuse the whole name in is_plausible_person_name. They are
// looked up by letter_key, so "check-in" arrives as "checkin".
const WordSet& meeting_title_words() {
  static const WordSet s = {
      "for", "the", "and", "with", "about", "from", "vs", "via", "our", "your", "discussion",
      "discuss", "review", "sync", "standup", "weekly", "daily", "monthly", "quarterly", "notes",
      "calls", "demo", "retro", "planning", "agenda", "kickoff", "touchbase", "checkin", "cameras",
      "dashboard", "report", "reporting", "reports", "traffic", "project", "projects", "pilot",
      "general", "channel", "channels", "individual", "update", "updates", "onboarding", "training",
      "workshop", "session", "steps", "next"};
  return s;
}

// Looked up by plausibility_key, which drops punctuation: "n.a." arrives as "na" and is refused.
const WordSet& placeholders() {
  static const WordSet s = {"none",    "nothing", "na",    "nil",   "null", "unknown",
                            "unnamed", "aucun",   "aucune", "empty", "blank"};
  return s;
}

// Labels of business applications shown in a shared screen (English and French).
const WordSet& application_screen_words() {
  static const WordSet s = {
      "gestion", "parametres", "acces", "utilisateur", "utilisateurs", "employes", "employe",
      "conges", "actifs", "actif", "avantages", "fournisseurs", "fournisseur", "succursales",
      "succursale", "roles", "role", "organisation", "entreprise", "informations", "personnel",
      "connexion", "deconnexion", "parametre", "tableau", "bord", "accueil", "recherche", "modifier",
      "supprimer", "ajouter", "enregistrer", "settings", "preferences", "profile", "profiles",
      "account", "accounts", "users", "user", "employees", "employee", "employer", "employers",
      "payroll", "benefits", "assets", "asset", "vendors", "vendor", "suppliers", "supplier",
      "branches", "branch", "departments", "department", "permissions", "permission", "roles",
      "organization", "company", "companies", "directory", "inventory", "billing", "invoice",
      "invoices", "timesheet", "timesheets", "attendance", "leave", "leaves", "holidays", "holiday",
      "logout", "signout", "search", "filter", "export", "import", "delete", "edit", "save", "cancel",
      "submit", "overview", "summary", "details", "history", "admin", "administrator"};
  return s;
}

// Entries are written without accents because plausibility_key folds them: "Québec" arrives as
// "quebec". A single hit refuses the whole name, so an entry that is also a first name would shut
// out everyone who bears it.
const WordSet& places() {
  static const WordSet s = {
      "canada", "quebec", "montreal", "toronto", "ottawa", "vancouver", "calgary", "edmonton",
      "winnipeg", "usa", "america", "mexico", "brazil", "argentina", "colombia", "france", "germany",
      "deutschland", "spain", "espana", "portugal", "italy", "italia", "switzerland", "suisse",
      "belgium", "belgique", "netherlands", "sweden", "norway", "denmark", "finland", "poland",
      "ukraine", "russia", "japan", "vietnam", "thailand", "indonesia", "malaysia", "singapore",
      "philippines", "australia"};
  return s;
}

// These words are exempt from one test only, the one against lower-case words after a capitalised
// first word.
const WordSet& name_particles() {
  static const WordSet s = {"de", "del", "della", "der", "den", "des", "di", "du", "da", "das", "dos",
                            "van", "von", "vander", "la", "le", "les", "el", "al", "bin", "ibn",
                            "ben", "ter", "ten", "te", "of", "af", "av", "y", "e", "san", "santa",
                            "st"};
  return s;
}

bool in(const WordSet& set, const std::string& key) { return set.count(key) > 0; }

bool is_upper(char32_t c) { return text::is_uppercase(c); }
bool is_lower(char32_t c) { return text::is_lowercase(c); }

// Lower-case accented Latin-1 letters folded to their base letter, shared by the plausibility
// key and the corroboration tokens (which fold nothing beyond these).
char32_t fold_latin1_lower(char32_t c) {
  // Expects a character that is already lower-case; capitals fall through unchanged. The ranges
  // skip 0xF7 (the division sign) and 0xF8 (ø), which stay as they are.
  if (c >= 0xE0 && c <= 0xE5) return U'a';
  if (c == 0xE7) return U'c';
  if (c >= 0xE8 && c <= 0xEB) return U'e';
  if (c >= 0xEC && c <= 0xEF) return U'i';
  if (c == 0xF1) return U'n';
  if (c >= 0xF2 && c <= 0xF6) return U'o';
  if (c >= 0xF9 && c <= 0xFC) return U'u';
  return c;
}

// Lower-casing one character can yield several, so it is done on a one-character string and only
// the first result is kept. If nothing comes back, the character itself is returned.
char32_t first_lower(char32_t c) {
  std::string one;
  text::append_utf8(one, c);
  std::u32string low = text::decode_utf8(text::to_lower(one));
  return low.empty() ? c : low.front();
}

// valid is false both for an unset variable and for one that is not UTF-8, and the callers then
// take their default. Trimming and ASCII lower-casing make " OFF " equal to "off".
std::string env_switch(const char* name, bool& present, bool& valid) {
  auto v = env::get(name);
  present = v.has_value();
  valid = present && text::is_valid_utf8(*v);
  if (!valid) return {};
  return text::ascii_lower(text::trim(*v));
}

}  // namespace

// ---- Keys ----------------------------------------------------------------------------

std::string letter_key(std::string_view s) {
  // Drops digits and punctuation but keeps accents: "O'Brien" gives "obrien", "É." gives "é". A
  // word without letters gives an empty key.
  std::string letters;
  for (char32_t c : text::decode_utf8(s))
    if (text::is_alphabetic(c)) text::append_utf8(letters, c);
  return text::to_lower(letters);
}

// Each letter is lower-cased before the switch, so the cases need only lower-case code points. The
// continue statements move on to the next character of the word. "Paramètres" becomes
// "parametres", which is how it hits the application word list.
std::string plausibility_key(std::string_view word) {
  std::string out;
  for (char32_t c : text::decode_utf8(word)) {
    if (!text::is_alphabetic(c)) continue;
    char32_t l = first_lower(c);
    switch (l) {
      case 0xDF: out += "ss"; continue;
      case 0xE6: out += "ae"; continue;
      case 0x153: out += "oe"; continue;
      case 0xFD:
      case 0xFF: out += 'y'; continue;
      default: text::append_utf8(out, fold_latin1_lower(l));
    }
  }
  return out;
}

// Works from fixed code point ranges, so letters outside them keep their case: "Ł" and "ł" stay
// different. Spaces are kept too, which is why callers trim before comparing. "José O’Neil"
// becomes "jose o'neil".
std::string roster_key(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : text::decode_utf8(s)) {
    char32_t m = c;
    if (c >= U'A' && c <= U'Z') m = c - U'A' + U'a';
    else if ((c >= 0xC0 && c <= 0xC5) || (c >= 0xE0 && c <= 0xE5)) m = U'a';
    else if (c == 0xC7 || c == 0xE7) m = U'c';
    else if ((c >= 0xC8 && c <= 0xCB) || (c >= 0xE8 && c <= 0xEB)) m = U'e';
    else if ((c >= 0xCC && c <= 0xCF) || (c >= 0xEC && c <= 0xEF)) m = U'i';
    else if (c == 0xD1 || c == 0xF1) m = U'n';
    else if ((c >= 0xD2 && c <= 0xD6) || (c >= 0xF2 && c <= 0xF6)) m = U'o';
    else if ((c >= 0xD9 && c <= 0xDC) || (c >= 0xF9 && c <= 0xFC)) m = U'u';
    else if (c == 0x2019) m = U'\'';
    text::append_utf8(out, m);
  }
  return out;
}

// Lower-casing has to come first, as the folding knows only lower-case letters. "Jean-Luc O'Neil"
// gives jean, luc, o, neil.
std::vector<std::string> corroboration_tokens(std::string_view s) {
  std::string spaced;
  for (char32_t c : text::decode_utf8(text::to_lower(s))) {
    c = fold_latin1_lower(c);
    text::append_utf8(spaced, text::is_alphanumeric(c) ? c : U' ');
  }
  return text::split_whitespace(spaced);
}

// ---- Filters -------------------------------------------------------------------------

std::optional<std::string> sanitize_name(std::string_view input) {
  std::string s(text::trim(input));

  // Trailing "(Guest)", "(Host)"... groups, as long as something is left in front of them.
  for (;;) {
    // Cuts one group per turn: "Ana Li (Host) (Guest)" becomes "Ana Li (Host)", then "Ana Li". An
    // unmatched ")" ends the loop and is refused by the character test below.
    std::string_view t = text::trim_end(s);
    if (t.empty() || t.back() != ')') break;
    size_t open = t.rfind('(');
    if (open == std::string_view::npos) break;
    std::string_view cut = text::trim_end(t.substr(0, open));
    // Text that is nothing but a group, such as "(Guest)", is left whole, and its brackets then
    // fail the character test.
    if (cut.empty()) {
      s = std::string(t);
      break;
    }
    // cut points into s, so a new string must be built from it before s is overwritten.
    s = std::string(cut);
  }

  std::u32string collapsed;
  bool in_space = false;
  for (char32_t c : text::decode_utf8(s)) {
    if (text::is_white_space(c)) {
      in_space = true;
      continue;
    }
    // A run of white space is written as one space, and only once another character follows, so
    // none is left at either end.
    if (in_space && !collapsed.empty()) collapsed.push_back(U' ');
    in_space = false;
    collapsed.push_back(c);
  }

  // The limits count code points, not bytes; 2 and 50 are both accepted.
  if (collapsed.size() < 2 || collapsed.size() > 50) return std::nullopt;
  for (char32_t c : collapsed) {
    // Tested before the letters, so a character that counts as both numeric and alphabetic is
    // refused. One digit is enough: "Room 4" fails.
    if (text::is_numeric(c)) return std::nullopt;
    if (text::is_alphabetic(c) || c == U' ' || c == U'\'' || c == U'-' || c == U'.' || c == 0x2019)
      continue;
    return std::nullopt;
  }

  std::string out = text::encode_utf8(collapsed);
  std::vector<std::string> words = text::split_whitespace(out);
  if (words.empty() || words.size() > 5) return std::nullopt;

  // A lone word in ASCII capitals is refused, so "QA" and "MAREN" fail while "MAREN OLSEN" goes
  // on. An accented capital or a dot takes the word out of this test.
  if (words.size() == 1 && words[0].size() >= 2) {
    bool acronym = true;
    for (char c : words[0]) acronym = acronym && c >= 'A' && c <= 'Z';
    if (acronym) return std::nullopt;
  }

  // Refused only if every word is an app word: "Share Screen" fails here, but "Maren Muted" passes
  // and is left to is_plausible_person_name, where one such word is enough.
  bool all_app_words = true;
  for (const auto& w : words) {
    std::string key = letter_key(w);
    if (key.empty() || !in(meeting_app_words(), key)) {
      all_app_words = false;
      break;
    }
  }
  if (all_app_words) return std::nullopt;
  return out;
}

// Every word must pass every test; the first failure refuses the whole text. The result is the
// text from sanitize_name, with case and accents untouched.
std::optional<std::string> is_plausible_person_name(std::string_view input) {
  auto cleaned = sanitize_name(input);
  if (!cleaned) return std::nullopt;
  std::vector<std::string> words = text::split_whitespace(*cleaned);
  if (words.empty() || words.size() > 4) return std::nullopt;

  // A capitalised first word ("Maren") makes lower-case later words suspicious unless they
  // are particles ("van", "de la").
  std::u32string first = text::decode_utf8(words[0]);
  // True for "Maren", but false for "MAREN", "O'Brien" and "J.", since every character after the
  // first must be a lower-case letter. When false, later lower-case words are not held against the
  // name.
  bool capitalised_first = first.size() >= 2 && is_upper(first[0]);
  for (size_t k = 1; capitalised_first && k < first.size(); ++k)
    capitalised_first = is_lower(first[k]) && text::is_alphabetic(first[k]);

  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    std::u32string w = text::decode_utf8(word);

    // Letters of a script without case are neither upper nor lower, so such a word leaves all
    // three case flags false and skips the capitalisation tests.
    bool has_alpha = false, has_lower = false, has_upper = false, all_letters_upper = true;
    for (char32_t c : w) {
      if (text::is_alphabetic(c)) {
        has_alpha = true;
        if (!is_upper(c)) all_letters_upper = false;
      }
      if (is_lower(c)) has_lower = true;
      if (is_upper(c)) has_upper = true;
    }
    if (!has_alpha) return std::nullopt;
    // sanitize_name lets dots through, so text such as "Maren Ol..." gets as far as this test.
    if (word.find("...") != std::string::npos || word.find("\u2026") != std::string::npos)
      return std::nullopt;

    std::string lkey = letter_key(word);
    if (in(meeting_title_words(), lkey) || in(meeting_app_words(), lkey)) return std::nullopt;
    std::string pkey = plausibility_key(word);
    if (in(placeholders(), pkey) || in(application_screen_words(), pkey) || in(places(), pkey))
      return std::nullopt;

    // «it’s», «we’re»: a short lower-case head glued to a lower-case tail.
    size_t p = 0;
    while (p < w.size() && w[p] != U'\'' && w[p] != 0x2019) ++p;
    // p is the index of the first apostrophe, or the word's length if there is none. "it's" has p
    // = 2 and a lower-case "s" after it, so it is refused. "d'Arcy" is kept for its capital A,
    // "O'Brien" for its capital head.
    if ((p == 1 || p == 2) && p + 1 < w.size()) {
      bool head_lower = true;
      for (size_t k = 0; k < p; ++k) head_lower = head_lower && is_lower(w[k]);
      if (head_lower && is_lower(w[p + 1])) return std::nullopt;
    }

    // Refuses "Maren speaks" but keeps "Maren van Dijk", because "van" is a particle and "Dijk"
    // has a capital.
    if (i > 0 && capitalised_first && has_lower && !has_upper && !in(name_particles(), pkey))
      return std::nullopt;

    if (all_letters_upper) {
      // Refuses short capitals after the first word, as in "Maren QA". The length counts
      // punctuation as well as letters.
      if (w.size() <= 3 && i > 0) return std::nullopt;
    } else if (has_lower && w.size() >= 2) {
      // A capital directly after a lower-case letter refuses "MarenOlsen". "McDonald" is exempt by
      // its prefix, and "Jean-Luc" passes because the hyphen separates the two letters.
      bool mc = word.rfind("Mc", 0) == 0 || word.rfind("Mac", 0) == 0;
      for (size_t k = 0; !mc && k + 1 < w.size(); ++k)
        if (is_lower(w[k]) && is_upper(w[k + 1])) return std::nullopt;
    }
  }
  return cleaned;
}

bool is_interjection(std::string_view word) { return in(interjections(), letter_key(word)); }

// Punctuation attached to a word does no harm, as letter_key removes it: "Oh, Maren" is true
// through "oh".
bool contains_interjection(std::string_view s) {
  for (const auto& w : text::split_whitespace(s))
    if (is_interjection(w)) return true;
  return false;
}

bool names_corroborate(std::string_view a, std::string_view b) {
  std::vector<std::string> ta = corroboration_tokens(a);
  std::vector<std::string> tb = corroboration_tokens(b);
  // Without this test an empty token list would match any name, since the loop below would have
  // nothing to fail on.
  if (ta.empty() || tb.empty()) return false;
  // Length here is the number of tokens. On equal counts the tokens of a are the prefixes, so "Jon
  // S" as a fits "Jonathan Smith" as b.
  const auto& shorter = tb.size() < ta.size() ? tb : ta;
  const auto& longer = tb.size() < ta.size() ? ta : tb;
  std::vector<bool> used(longer.size(), false);
  for (const auto& t : shorter) {
    bool found = false;
    for (size_t k = 0; k < longer.size(); ++k) {
      // A token of the longer name can be taken only once, so "Ana Ana" does not fit "Ana Li". A
      // choice once made is not revisited.
      if (!used[k] && longer[k].rfind(t, 0) == 0) {
        used[k] = true;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool auto_bind_enabled() {
  bool present = false, valid = false;
  std::string v = env_switch("TARNQUILL_AUTO_NAME", present, valid);
  // An unset or undecodable variable leaves the feature on, and so does a word that is not in the
  // list below.
  if (!valid) return true;
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

bool vision_bind_enabled() {
  bool present = false, valid = false;
  std::string v = env_switch("TARNQUILL_VISION_BIND", present, valid);
  // The opposite default: anything but the four accepted words leaves the feature off.
  if (!valid) return false;
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// ---- Record names --------------------------------------------------------------------

std::string_view to_string(SuggestionSource s) {
  return s == SuggestionSource::Voiceprint ? "voiceprint" : "vlm";
}

// These strings are what parse_hint_source accepts, so both must change together. Screen leaves
// the switch and takes the final return.
std::string_view to_string(HintSource s) {
  switch (s) {
    case HintSource::SelfIntroduction: return "self-introduction";
    case HintSource::DirectAddress: return "direct-address";
    case HintSource::Screen: break;
  }
  return "screen";
}

// The match is exact and case-sensitive. Unknown text gives nothing instead of a default source,
// so the caller has to handle it.
std::optional<SuggestionSource> parse_suggestion_source(std::string_view s) {
  if (s == "vlm") return SuggestionSource::Vlm;
  if (s == "voiceprint") return SuggestionSource::Voiceprint;
  return std::nullopt;
}

std::optional<HintSource> parse_hint_source(std::string_view s) {
  if (s == "screen") return HintSource::Screen;
  if (s == "self-introduction") return HintSource::SelfIntroduction;
  if (s == "direct-address") return HintSource::DirectAddress;
  return std::nullopt;
}

}  // namespace tq::speaker_id
