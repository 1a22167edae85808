#pragma once
// Data for the speaker-naming screen, and the loose comparison of two names that it and the
// dictionary's transcript correction share.
#include <string>
#include <string_view>

namespace tq::speaker_resolve {

// Lower-cased; "ch"→"k", then "ck"→"k", then "ph"→"f"; then c→k, y→i, z→s; every "h" but a
// leading one dropped; runs of one character collapsed.
std::string phonetic_key(std::string_view name);

// Same first letter and at most one edit apart (case-insensitive), or the same phonetic key.
bool names_sound_alike(std::string_view a, std::string_view b);

// A name prepared once for many comparisons: names_sound_alike(a, b) is
// sound_alike(name_form(a), name_form(b)).
struct NameForm {
  std::u32string lower;
  std::string key;
};
NameForm name_form(std::string_view name);
bool sound_alike(const NameForm& a, const NameForm& b);

}  // namespace tq::speaker_resolve
