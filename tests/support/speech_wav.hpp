#pragma once
// Spoken test audio: espeak-ng speaks a fixed phrase, sox makes it 16 kHz mono 16-bit.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tq::testing {

inline bool have_speech_tools() {
  return std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") == 0;
}

// Writes dir/name (a 16 kHz track of the phrase); nothing when the tools failed. The phrase
// must not contain a single quote.
inline std::optional<std::filesystem::path> make_speech_wav(const std::filesystem::path& dir,
                                                            const std::string& name,
                                                            const std::string& phrase) {
  const auto raw = dir / (name + ".raw.wav");
  const auto out = dir / name;
  const std::string cmd = "espeak-ng -w '" + raw.string() + "' '" + phrase + "' >/dev/null 2>&1 && sox '" +
                          raw.string() + "' -r 16000 -c 1 -b 16 '" + out.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return out;
}

}  // namespace tq::testing
