/*
 * Finds and reads the mute control and the participant list of Teams and of Meet in Chrome through
 * the accessibility tree. locate searches an app for its mute control, whose presence is the sign
 * of a meeting, and takes the roster container along if it is there. The caller then polls
 * read_mute and read_roster on the returned Located, and passes the rows to sanitize_roster, which
 * cleans and deduplicates them. The app-specific parts are the label parsers and the container
 * searches; a mute state is 0 for muted, 1 for unmuted, 2 for an unknown label and 3 for no label.
 */
#include "awareness/meeting_watcher_adapters.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "util/text.hpp"

namespace tq::meeting_watcher::adapters {

namespace {

bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Expects lower-case input and matches the whole part, so "guest" is a role but "guest speaker" is
// not.
bool is_teams_role_word(const std::string& lower) {
  static const std::array<std::string_view, 9> kWords = {"organiser", "organizer", "presenter", "attendee", "muted",
                                                         "unmuted",   "guest",     "external",  "in this meeting"};
  return std::find(kWords.begin(), kWords.end(), lower) != kWords.end();
}

bool is_paren_role(const std::string& lower) { return lower == "guest" || lower == "unverified" || lower == "external"; }

bool is_phone_char(char c) {
  return (c >= '0' && c <= '9') || c == ' ' || c == '+' || c == '-' || c == '(' || c == ')' || c == '.';
}

// Lower-cased, its white-space separated words joined by single spaces.
std::string name_key(std::string_view s) { return join(text::split_whitespace(text::to_lower(s)), " "); }

std::optional<ax::AxElement> find_control(const ax::AxElement& app, MeetingApp kind) {
  return ax::find_first(app, kSearchNodes, kSearchDepth, [kind](const std::string& role, const std::string& label) {
    if (role != "AXCheckBox" && role != "AXButton") return false;
    // Only a label that parses to a definite state qualifies, so other buttons are passed over. A
    // 2 can thus appear only later, when the label of the control already held changes.
    MuteState s = parse_mute_label(kind, label);
    return s == 0 || s == 1;
  });
}

// The label is lower-cased but the word is not, so callers must pass it in lower case.
std::optional<ax::AxElement> find_container(const ax::AxElement& app, const char* role, std::string_view word) {
  return ax::find_first(app, kSearchNodes, kSearchDepth, [role, word](const std::string& r, const std::string& label) {
    return r == role && contains(text::to_lower(label), word);
  });
}

// The container, when it is held and still answers.
const ax::AxElement* live_roster(const Located& l) {
  if (!l.roster || !l.roster->attr_string("AXRole")) return nullptr;
  return &*l.roster;
}

}  // namespace

std::optional<Located> MeetingAdapter::locate(const std::shared_ptr<accessibility::Backend>& backend, pid_t pid) const {
  auto app = ax::AxElement::application(backend, pid);
  if (!app) return std::nullopt;
  // Comes before the search because Chromium builds its web accessibility tree on demand.
  app->enable_enhanced_ui();
  auto control = find_control(*app, kind());
  // Without a mute control there is no meeting to follow, whereas a missing roster is accepted and
  // can be searched for later.
  if (!control) return std::nullopt;
  // Needs the app element, so it has to run before the element is moved into the result.
  auto roster = locate_roster(*app);
  return Located{std::move(roster), std::move(*app), std::move(*control)};
}

MuteState MeetingAdapter::read_mute(const Located& l) const {
  auto label = l.mute_control.label();
  // Kept apart from 2: here the element no longer answers and the caller looks it up again, while
  // an unknown wording leaves it in use.
  if (!label) return 3;
  return parse_mute_label(kind(), *label);
}

std::optional<ax::AxElement> TeamsAdapter::locate_roster(const ax::AxElement& app) const {
  return find_container(app, "AXOutline", "attendees");
}

std::optional<ax::AxElement> MeetChromeAdapter::locate_roster(const ax::AxElement& app) const {
  return find_container(app, "AXList", "participants");
}

std::optional<std::vector<RosterRow>> TeamsAdapter::read_roster(const Located& l) const {
  const ax::AxElement* c = live_roster(l);
  // No value means that there is no live panel; an empty vector means that the panel is there but
  // gave no names.
  if (!c) return std::nullopt;
  std::vector<RosterRow> rows;
  // One person can show up under several of these roles; sanitize_roster later merges the repeats.
  for (const auto& label : ax::collect_labels(*c, kRosterNodes, kRosterDepth, {"AXStaticText", "AXCell", "AXRow"})) {
    RosterRow r = parse_teams_roster_row(label);
    if (!r.name.empty()) rows.push_back(std::move(r));
  }
  return rows;
}

std::optional<std::vector<RosterRow>> MeetChromeAdapter::read_roster(const Located& l) const {
  const ax::AxElement* c = live_roster(l);
  if (!c) return std::nullopt;
  std::vector<RosterRow> rows;
  for (const auto& label : ax::collect_labels(*c, kRosterNodes, kRosterDepth, {"AXStaticText", "AXGroup"})) {
    std::string lower = text::to_lower(label);
    // These are section headings of the panel, not people; the second is a prefix test, so
    // "Contributors 4" is skipped as well.
    if (lower == "meeting host" || lower.rfind("contributors", 0) == 0) continue;
    RosterRow r = parse_meet_roster_entry(label);
    if (!r.name.empty()) rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<std::unique_ptr<MeetingAdapter>> all_adapters() {
  std::vector<std::unique_ptr<MeetingAdapter>> out;
  // The order is the order of search in watch_loop, where the first adapter to find a meeting
  // wins.
  out.push_back(std::make_unique<TeamsAdapter>());
  out.push_back(std::make_unique<MeetChromeAdapter>());
  return out;
}

// The label names what a click would do, not the present state: "Unmute mic" means that the
// microphone is muted now, hence 0.
MuteState parse_mute_label(MeetingApp kind, const std::string& label) {
  std::string l = text::to_lower(label);
  if (kind == MeetingApp::Teams) {
    // "unmute mic" contains "mute mic": it must be tested first.
    if (contains(l, "unmute mic")) return 0;
    if (contains(l, "mute mic")) return 1;
  } else {
    if (contains(l, "turn on microphone")) return 0;
    if (contains(l, "turn off microphone")) return 1;
  }
  return 2;
}

// Splits at commas and takes role words off the end, because a name may itself contain a comma:
// "Smith, Anna, Organizer, Muted" gives the name "Smith, Anna" and the roles Organizer and Muted.
RosterRow parse_teams_roster_row(const std::string& label) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = label.find(',', start);
    std::string_view part = std::string_view(label).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    parts.emplace_back(text::trim(part));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  RosterRow row;
  // At least one part stays as the name, so a label that is just "Guest" remains a name.
  while (parts.size() >= 2 && is_teams_role_word(text::to_lower(parts.back()))) {
    // Parts are taken from the back, so inserting at the front restores their order.
    row.roles.insert(row.roles.begin(), parts.back());
    parts.pop_back();
  }
  row.name = join(parts, ", ");
  return row;
}

RosterRow parse_meet_roster_entry(const std::string& label) {
  RosterRow row;
  std::string name(text::trim(label));
  // "Anna (You)" becomes "Anna" with the role "You". A bare "(You)" leaves an empty name, which
  // read_roster drops.
  for (std::string_view suffix : {"(You)", "(you)"}) {
    if (ends_with(name, suffix)) {
      name = std::string(text::trim_end(std::string_view(name).substr(0, name.size() - suffix.size())));
      row.roles.push_back("You");
    }
  }
  row.name = std::move(name);
  return row;
}

// Each row ends up kept, filtered or dropped. Empty names and repeats of a kept entry are dropped
// without a trace, while rejected names are listed in filtered. The first row of a name wins,
// along with its roles.
SanitizedRoster sanitize_roster(const std::vector<RosterRow>& rows) {
  SanitizedRoster out;
  std::vector<std::string> seen;
  auto seen_has = [&](const std::string& k) { return std::find(seen.begin(), seen.end(), k) != seen.end(); };
  for (const auto& row : rows) {
    std::string t(text::trim(row.name));
    if (t.empty()) continue;

    std::string digits;
    bool phone_chars = std::all_of(t.begin(), t.end(), is_phone_char);
    for (char c : t)
      if (c >= '0' && c <= '9') digits += c;
    // "020 555 0123" has ten digits and becomes "Phone caller (0123)". The minimum of seven also
    // guarantees that the last four exist; shorter numbers go on as ordinary names.
    if (phone_chars && digits.size() >= 7) {
      std::string name = "Phone caller (" + digits.substr(digits.size() - 4) + ")";
      std::string key = text::to_lower(name);
      if (seen_has(key)) continue;
      seen.push_back(key);
      out.kept.push_back({name, row.roles});
      continue;
    }

    std::string n = t;
    std::vector<std::string> extra;
    // Peels role brackets from the end: "Anna (Guest) (External)" gives "Anna" with Guest,
    // External. Any other bracket, such as "(Sales)", stops the loop and stays in the name.
    while (ends_with(n, ")")) {
      size_t open = n.rfind('(');
      if (open == std::string::npos) break;
      std::string inner(text::trim(std::string_view(n).substr(open + 1, n.size() - open - 2)));
      if (!is_paren_role(text::to_lower(inner))) break;
      extra.insert(extra.begin(), inner);
      n = std::string(text::trim_end(std::string_view(n).substr(0, open)));
    }
    std::vector<std::string> roles = extra;
    roles.insert(roles.end(), row.roles.begin(), row.roles.end());

    std::string lower = text::to_lower(n);
    // Brackets alone, such as "(Guest)", leave nothing here and are rejected.
    bool reject = n.empty();
    for (std::string_view w : {"camera", "room", "system", "://", "www.", ".com", ".net", ".org", ".io"})
      if (contains(lower, w)) reject = true;
    // Six words still pass as a name, seven do not.
    if (text::split_whitespace(n).size() > 6) reject = true;
    if (reject) {
      // Lists the text before its brackets were removed.
      out.filtered.push_back(t);
      continue;
    }
    // Built from the stripped name, so "Anna (Guest)" and "anna" count as one person.
    std::string key = name_key(n);
    if (seen_has(key)) continue;
    seen.push_back(key);
    out.kept.push_back({n, roles});
  }
  return out;
}

}  // namespace tq::meeting_watcher::adapters
