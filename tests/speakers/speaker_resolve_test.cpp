#include "speakers/speaker_resolve.hpp"

#include <gtest/gtest.h>

namespace tq::speaker_resolve {
namespace {

TEST(SpeakerResolvePhonetic, KeysFoldSpellingVariants) {
  struct Case {
    const char* in;
    const char* key;
  };
  const Case cases[] = {
      {"Kalvetta", "kalveta"}, {"Calvetta", "kalveta"}, {"Phibor", "fibor"},   {"Fibor", "fibor"},
      {"Hanna", "hana"},       {"Ahhron", "aron"},      {"Zych", "sik"},       {"Mack", "mak"},
      {"Maren", "maren"},      {"Anne  Marie", "ane marie"},
  };
  for (const auto& c : cases) EXPECT_EQ(phonetic_key(c.in), c.key) << c.in;
}

TEST(SpeakerResolveSoundAlike, OneEditWithSameInitialOrSameKey) {
  struct Case {
    const char* a;
    const char* b;
    bool alike;
  };
  const Case cases[] = {
      {"Tarin", "Tharin", true},     // one insertion, same first letter
      {"Kalvetta", "Calvetta", true},  // keys agree
      {"Phibor", "Fibor", true},
      {"Maren", "Varen", false},     // one edit, but the first letters differ
      {"maren", "MAREN", true},      // case alone
      {"Maren", "Marne", false},     // a swap is two edits, and the keys differ
      {"Olbeck", "Olbek", true},
      {"Olbeck", "Olbrecht", false},
      {"", "", true},                // both keys empty
      {"", "A", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_sound_alike(c.a, c.b), c.alike) << c.a << " / " << c.b;
    EXPECT_EQ(names_sound_alike(c.b, c.a), c.alike) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace tq::speaker_resolve
