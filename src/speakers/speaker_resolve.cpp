/*
 * Decides whether two names could be the same name heard or spelled differently. name_form
 * prepares a lower-case form and a sound key once per name, and sound_alike then compares two
 * prepared forms by spelling first and by key second. Both work on code points, so an accented
 * letter counts as one character.
 */
#include "speakers/speaker_resolve.hpp"

#include <algorithm>
#include <vector>

#include "util/text.hpp"

namespace tq::speaker_resolve {
namespace {

// Each occurrence of `from` (two characters) becomes `to`, scanning left to right.
std::u32string replace_pairs(const std::u32string& s, char32_t a, char32_t b, char32_t to) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (i + 1 < s.size() && s[i] == a && s[i + 1] == b) {
      out.push_back(to);
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// At most one insertion, removal or substitution apart.
bool within_one_edit(const std::u32string& a, const std::u32string& b) {
  // With s the shorter, the unsigned subtraction below cannot wrap and l[i] stays in range.
  const std::u32string& s = a.size() <= b.size() ? a : b;
  const std::u32string& l = a.size() <= b.size() ? b : a;
  if (l.size() - s.size() > 1) return false;
  size_t i = 0;
  while (i < s.size() && s[i] == l[i]) ++i;
  if (i == s.size()) return true;  // equal, or one extra character at the end
  // At the first mismatch, equal lengths mean a substitution, so both skip one character.
  // Otherwise only the longer does: "jon" and "john" differ at index 2, and "n" equals "n".
  if (s.size() == l.size()) return std::equal(s.begin() + i + 1, s.end(), l.begin() + i + 1);
  return std::equal(s.begin() + i, s.end(), l.begin() + i + 1);
}

}  // namespace

// "Zach" and "Zack" both become "zak", then "sak".
std::string phonetic_key(std::string_view name) {
  std::u32string s = text::decode_utf8(text::to_lower(name));
  s = replace_pairs(s, U'c', U'h', U'k');
  s = replace_pairs(s, U'c', U'k', U'k');
  s = replace_pairs(s, U'p', U'h', U'f');
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c == U'c') c = U'k';
    else if (c == U'y') c = U'i';
    else if (c == U'z') c = U's';
    if (c == U'h' && i != 0) continue;
    // Compares with the last character kept, after mapping and dropping "h", so "aha" gives "a".
    if (!out.empty() && out.back() == c) continue;
    out.push_back(c);
  }
  return text::encode_utf8(out);
}

NameForm name_form(std::string_view name) {
  return NameForm{text::decode_utf8(text::to_lower(name)), phonetic_key(name)};
}

bool sound_alike(const NameForm& a, const NameForm& b) {
  if (!a.lower.empty() && !b.lower.empty() && a.lower.front() == b.lower.front() && within_one_edit(a.lower, b.lower))
    return true;
  // Catches differing first letters, as in "Carl" and "Karl".
  return a.key == b.key;
}

bool names_sound_alike(std::string_view a, std::string_view b) { return sound_alike(name_form(a), name_form(b)); }

}  // namespace tq::speaker_resolve
