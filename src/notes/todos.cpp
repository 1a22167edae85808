/*
 * Finds owned tasks in Markdown notes and decides whether an owner's name means the user.
 * extract_action_items looks for the section's heading, then walks its lines until a heading of
 * the same or a higher rank; section_heading tells headings from ordinary lines and read_item
 * splits the rest into owner and task. is_owner_assignee works alone on one assignee string.
 * Nothing is kept between calls.
 */
#include "notes/todos.hpp"

#include <optional>

#include "notes/note_lines.hpp"
#include "util/text.hpp"

namespace tq::todos {

namespace {

using text::trim;

struct SectionHeading {
  int level = 0;
  std::string title;
};

std::string_view strip_trailing_colons(std::string_view s) {
  while (!s.empty() && s.back() == ':') s.remove_suffix(1);
  return s;
}

// A Markdown heading (one to six "#" and then nothing or a space) or a bold line (level 2).
std::optional<SectionHeading> section_heading(std::string_view line) {
  std::string_view t = text::trim_start(line);
  if (!t.empty() && t.front() == '#') {
    size_t n = t.find_first_not_of('#');
    size_t hashes = n == std::string_view::npos ? t.size() : n;
    // "## Plan" gives two hashes and passes; "#Plan" has no space after its hash and seven hashes
    // exceed the limit, so both are ordinary lines. Hashes alone, as in "##", are a heading with
    // an empty title.
    if (hashes > 6 || (n != std::string_view::npos && t[n] != ' ')) return std::nullopt;
    std::string_view title = trim(t.substr(hashes));
    return SectionHeading{static_cast<int>(hashes), std::string(trim(strip_trailing_colons(title)))};
  }
  std::string_view b = trim(line);
  if (b.size() <= 4 || b.substr(0, 2) != "**") return std::nullopt;
  if (!b.ends_with("**") && !b.ends_with("**:")) return std::nullopt;
  // A second pair of stars inside means separate bold spans, as in "**Sam** and **Lee**", not one
  // bold heading.
  if (b.substr(2, b.size() - 4).find("**") != std::string_view::npos) return std::nullopt;
  while (b.starts_with("**")) b.remove_prefix(2);
  if (b.ends_with("**:")) b.remove_suffix(1);
  while (b.ends_with("**")) b.remove_suffix(2);
  return SectionHeading{2, std::string(trim(strip_trailing_colons(b)))};
}

bool ascii_ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

std::optional<ActionItem> read_item(std::string_view line) {
  std::string_view t = text::trim_start(line);
  if (t.starts_with("- ") || t.starts_with("* ") || t.starts_with("+ ")) {
    t.remove_prefix(2);
  } else {
    size_t d = 0;
    while (d < t.size() && t[d] >= '0' && t[d] <= '9') ++d;
    if (d > 0 && (t.substr(d).starts_with(". ") || t.substr(d).starts_with(") "))) t.remove_prefix(d + 2);
  }
  t = trim(t);
  if (t.empty()) return std::nullopt;

  if (t.starts_with("**")) {
    size_t close = t.find("**", 2);
    // Both "**Sam:** send it" and "**Sam**: send it" give owner "Sam" and task "send it"; so does
    // "**Sam** send it", as bold alone marks the owner. Without closing stars the line is read by
    // the plain rule below.
    if (close != std::string_view::npos) {
      std::string_view name = trim(t.substr(2, close - 2));
      std::string_view rest = text::trim_start(t.substr(close + 2));
      if (name.ends_with(':')) {
        name.remove_suffix(1);
        name = trim(name);
      } else if (rest.starts_with(':')) {
        rest.remove_prefix(1);
      }
      std::string_view task = trim(rest);
      if (name.empty() || task.empty()) return std::nullopt;
      return ActionItem{std::string(name), std::string(task)};
    }
  }

  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = trim(t.substr(0, colon));
  std::string_view task = trim(t.substr(colon + 1));
  // With no bold to mark it, the text before the first colon must look like a name: at most 40
  // bytes and no sentence punctuation, so "We agreed (mostly): ship it" is no item.
  if (name.empty() || name.size() > 40 || task.empty()) return std::nullopt;
  if (name.find_first_of(".!?()") != std::string_view::npos) return std::nullopt;
  return ActionItem{std::string(name), std::string(task)};
}

}  // namespace

std::vector<ActionItem> extract_action_items(std::string_view notes) {
  const auto lines = note_lines::split(notes);
  size_t i = 0;
  int level = 0;
  for (; i < lines.size(); ++i) {
    auto h = section_heading(lines[i]);
    if (h && ascii_ieq(h->title, "action items")) {
      level = h->level;
      break;
    }
  }
  std::vector<ActionItem> items;
  if (i == lines.size()) return items;
  for (++i; i < lines.size(); ++i) {
    auto h = section_heading(lines[i]);
    // A bold line counts as level 2, so it ends a section under "## Action items" but is passed
    // over under "# Action items".
    if (h && h->level <= level) break;
    // A deeper heading stays inside the section but names no owner itself.
    if (h) continue;
    if (auto item = read_item(lines[i])) items.push_back(std::move(*item));
  }
  return items;
}

bool is_owner_assignee(std::string_view assignee, const std::vector<std::string>& aliases) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Runs one step past the end so that the last name is flushed like those before a separator.
  // "Sam and Lee/me" yields "Sam", "Lee" and "me".
  for (size_t k = 0; k <= assignee.size(); ++k) {
    if (k == assignee.size() || assignee[k] == ',' || assignee[k] == '/' || assignee[k] == '&') {
      std::string_view part = assignee.substr(start, k - start);
      for (size_t at; (at = part.find(" and ")) != std::string_view::npos;) {
        pieces.push_back(part.substr(0, at));
        part.remove_prefix(at + 5);
      }
      pieces.push_back(part);
      start = k + 1;
    }
  }
  for (std::string_view p : pieces) {
    p = trim(p);
    while (!p.empty() && p.front() == '*') p.remove_prefix(1);
    while (!p.empty() && p.back() == '*') p.remove_suffix(1);
    // Taking the stars off can bare spaces, as in "** me **", hence the second trim.
    p = trim(p);
    if (p.empty()) continue;
    const std::string lower = text::ascii_lower(p);
    if (lower == "you" || lower == "yourself" || lower == "me") return true;
    for (const auto& a : aliases) {
      std::string_view alias = trim(a);
      if (!alias.empty() && ascii_ieq(p, alias)) return true;
    }
  }
  return false;
}

}  // namespace tq::todos
