// Repeated sections in generated notes.
#include <algorithm>
#include <optional>
#include <string>

#include "notes/llm.hpp"
#include "notes/note_lines.hpp"
#include "util/text.hpp"

namespace tq::llm {

namespace {

// Letters, digits and whitespace kept; words joined by single spaces; lower-cased.
std::string normalize(std::string_view s) {
  // Punctuation goes before the words are split, so "Next - steps!" and "next steps" share one
  // key. Text made of punctuation alone gives an empty key.
  std::u32string kept;
  for (char32_t c : text::decode_utf8(s))
    if (text::is_alphanumeric(c) || text::is_white_space(c)) kept.push_back(c);
  std::string joined;
  for (const auto& w : text::split_whitespace(text::encode_utf8(kept))) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return text::to_lower(joined);
}

// The heading's text after its leading "#" run, when the line is a heading.
std::optional<std::string_view> heading_rest(std::string_view line) {
  std::string_view t = text::trim_start(line);
  if (t.empty() || t.front() != '#') return std::nullopt;
  // "## Plan" is a heading; "#tag" and a bare "##" are not. The level is left out of the result,
  // so "# Plan" and "### Plan" compare as equal.
  size_t n = t.find_first_not_of('#');
  if (n == std::string_view::npos || t[n] != ' ') return std::nullopt;
  return t.substr(n);
}

bool seen(const std::vector<std::string>& keys, const std::string& k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

}  // namespace

std::string dedupe_note_sections(std::string_view input) {
  const auto lines = note_lines::split(input);
  auto first = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return heading_rest(l).has_value(); });
  if (first == lines.end()) return std::string(input);

  std::vector<std::string_view> out(lines.begin(), first);
  std::vector<std::string> heading_keys, body_keys;
  for (auto it = first; it != lines.end();) {
    // A section ends at the next heading of whatever level, so a subheading is judged on its own
    // and can stay when its parent is dropped.
    auto end = std::find_if(it + 1, lines.end(), [](std::string_view l) { return heading_rest(l).has_value(); });
    const std::string heading_key = normalize(*heading_rest(*it));
    std::string body;
    for (auto b = it + 1; b != end; ++b) {
      if (b != it + 1) body += ' ';
      body.append(*b);
    }
    const std::string body_key = normalize(body);
    // Empty bodies are not compared, since otherwise a second heading with nothing under it would
    // count as a repetition of the first.
    const bool repeated = seen(heading_keys, heading_key) || (!body_key.empty() && seen(body_keys, body_key));
    if (!repeated) {
      heading_keys.push_back(heading_key);
      if (!body_key.empty()) body_keys.push_back(body_key);
      out.insert(out.end(), it, end);
    }
    it = end;
  }

  // Empty lines at the end turn into trailing line feeds here, and the loop after the join cuts
  // them down to one.
  std::string result;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) result += '\n';
    result.append(out[i]);
  }
  while (result.size() >= 2 && result.compare(result.size() - 2, 2, "\n\n") == 0) result.pop_back();
  return result;
}

}  // namespace tq::llm
