/*
 * Builds a follow-up e-mail draft from a meeting's attendees and notes and hands it to the desktop
 * as a message file. Attendees become chips, the chips choose the greeting, and fallback_body puts
 * notes items picked by heading under the greeting it is given. build_eml then turns chips,
 * subject and body into message text, with header_safe and encode_header keeping each value within
 * its own header and quoted_printable wrapping the body. write_eml must store that text before
 * open_path_with_default_app is given the path. The functions share no changing state; only the
 * draft file lasts between calls.
 */
#include "notes/followup.hpp"

#include <time.h>

#include <algorithm>
#include <array>

#include "platform/child.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tq::followup {

namespace {

using text::trim;

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Result<std::optional<std::string>> opt_text(const Json& v, std::string_view what) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return make_error("`{}`: expected text or null", what);
  return std::optional<std::string>(v.get<std::string>());
}

bool is_item_line(std::string_view line) {
  std::string_view s = text::trim_start(line);
  if (s.starts_with("- ") || s.starts_with("* ")) return true;
  // The number itself is not parsed: a leading digit and ". " anywhere in the line are enough, so
  // "12. Send" passes without counting digits.
  return !s.empty() && s.front() >= '0' && s.front() <= '9' && line.find(". ") != std::string_view::npos;
}

// Gives the heading's text for three forms: leading # marks, a line wholly in **, or a short plain
// line such as "Next steps:". Blank lines, bullets and longer prose give nothing, which lets
// collect_items pass over them without closing a section.
std::optional<std::string> heading_text(std::string_view t) {
  if (t.starts_with('#')) {
    const size_t n = t.find_first_not_of('#');
    return std::string(n == std::string_view::npos ? std::string_view() : trim(t.substr(n)));
  }
  if (t.size() > 4 && t.starts_with("**") && t.ends_with("**")) return std::string(trim(t.substr(2, t.size() - 4)));
  // The limit counts bytes. A short numbered item such as "1. Call Dana" passes too, so
  // collect_items has to check for items itself.
  if (!t.empty() && t.size() <= 40 && t.front() != '-' && t.front() != '*') {
    while (!t.empty() && t.back() == ':') t.remove_suffix(1);
    return std::string(t);
  }
  return std::nullopt;
}

// The items of the sections whose heading holds one of the keywords.
std::vector<std::string> collect_items(std::string_view notes, const std::vector<std::string_view>& keywords) {
  std::vector<std::string> items;
  bool in_section = false;
  size_t pos = 0;
  while (pos < notes.size()) {
    size_t nl = notes.find('\n', pos);
    if (nl == std::string_view::npos) nl = notes.size();
    std::string_view line = notes.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view t = trim(line);
    const bool item = is_item_line(line);
    if (auto h = heading_text(t)) {
      const std::string lower = text::to_lower(*h);
      const bool keyed = std::any_of(keywords.begin(), keywords.end(),
                                     [&](std::string_view k) { return lower.find(k) != std::string::npos; });
      // A short numbered item holding a keyword, such as "1. Review decision", also reads as a
      // heading; the item test keeps it from opening a section. Inside an open section it is
      // collected, while a heading that is neither keyed nor an item closes the section.
      if (keyed && !item) {
        in_section = true;
      } else if (in_section && item) {
        items.emplace_back(t);
      } else {
        in_section = false;
      }
      continue;
    }
    if (in_section && item) items.emplace_back(t);
  }
  return items;
}

// Characters that would let a chip's address carry a second recipient or a display name.
bool plain_address(std::string_view email) {
  if (std::count(email.begin(), email.end(), '@') != 1) return false;
  if (email.find_first_of(",;<>\"()") != std::string_view::npos) return false;
  for (char32_t c : text::decode_utf8(email))
    if (text::is_white_space(c)) return false;
  return true;
}

std::optional<std::string> address_of(const RecipientChip& chip) {
  if (!chip.email) return std::nullopt;
  // Cleaning comes first: a line break inside the address becomes a space, which plain_address
  // then refuses, while one at the end is trimmed away.
  std::string email = header_safe(*chip.email);
  if (email.empty() || !plain_address(email)) return std::nullopt;
  if (chip.name && !header_safe(*chip.name).empty()) return encode_header(*chip.name, true) + " <" + email + ">";
  return email;
}

// Sequence length from the lead byte: 0xC3 gives 2, 0xE2 gives 3. Needs the start of a well-formed
// character, which encode_header gets from header_safe's re-encoded text.
size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

}  // namespace

Json RecipientChip::to_json() const {
  Json j = Json::object();
  j["name"] = opt_json(name);
  j["email"] = opt_json(email);
  return j;
}

Result<RecipientChip> RecipientChip::from_json(const Json& v) {
  // Both pointers start at a shared null, so a missing key reads like an explicit null. Otherwise
  // they point into v and are used only within this call.
  static const Json null_value;
  const Json* n = &null_value;
  const Json* e = &null_value;
  if (v.is_array()) {
    if (v.size() != 2) return make_error("expected [name, email], found {} elements", v.size());
    n = &v[0];
    e = &v[1];
  } else if (v.is_object()) {
    if (auto it = v.find("name"); it != v.end()) n = &*it;
    if (auto it = v.find("email"); it != v.end()) e = &*it;
  } else {
    return Error("expected a recipient object or [name, email]");
  }
  RecipientChip c;
  TQ_TRY_ASSIGN(c.name, opt_text(*n, "name"));
  TQ_TRY_ASSIGN(c.email, opt_text(*e, "email"));
  return c;
}

Json SiblingMeeting::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["title"] = title;
  j["started_at"] = started_at;
  return j;
}

Json FollowUpRecipients::to_json() const {
  Json j = Json::object();
  j["source"] = source;
  Json r = Json::array();
  for (const auto& c : recipients) r.push_back(c.to_json());
  j["recipients"] = std::move(r);
  j["calendar_error"] = calendar_error;
  Json s = Json::array();
  for (const auto& m : siblings) s.push_back(m.to_json());
  j["siblings"] = std::move(s);
  return j;
}

Json FollowUpDraft::to_json() const {
  Json j = Json::object();
  j["subject"] = subject;
  j["body"] = body;
  j["generator"] = generator;
  return j;
}

std::vector<RecipientChip> assemble_recipients(const std::vector<calendar::Attendee>& attendees,
                                               const std::vector<std::string>& own_addresses) {
  std::vector<std::string> own, taken;
  for (const auto& a : own_addresses) own.push_back(text::to_lower(trim(a)));
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  std::vector<RecipientChip> out;
  for (const auto& a : attendees) {
    if (a.is_self) continue;
    const bool named = a.name && !trim(*a.name).empty();
    if (a.email && !trim(*a.email).empty()) {
      const std::string email(trim(*a.email));
      const std::string lower = text::to_lower(email);
      // Comparison uses the lower-cased form but the chip keeps the spelling given; of two entries
      // differing only in case, the first one's name and address stay.
      if (has(own, lower) || has(taken, lower)) continue;
      taken.push_back(lower);
      out.push_back({named ? a.name : std::nullopt, email});
    } else if (named) {
      out.push_back({a.name, std::nullopt});
    }
  }
  return out;
}

std::string greeting_for(const std::vector<RecipientChip>& recipients) {
  // Chips without an address do not count: one addressed Dana plus two people known only by name
  // still gives "Hi Dana,".
  std::vector<const RecipientChip*> addressed;
  for (const auto& r : recipients)
    if (r.email) addressed.push_back(&r);
  if (addressed.size() == 1 && addressed[0]->name) {
    auto words = text::split_whitespace(*addressed[0]->name);
    if (!words.empty()) return "Hi " + words[0] + ",";
  }
  return "Hi everyone,";
}

// Counts Unicode scalar values, so a multi-byte character is not cut. The ellipsis comes on top of
// max: "abcdef" with 3 gives "abc…", four characters.
std::string cap_chars(std::string_view s, size_t max) {
  if (text::scalar_count(s) <= max) return std::string(s);
  return text::take_scalars(s, max) + "\u2026";
}

std::string fallback_body(std::string_view notes, std::string_view greeting) {
  const auto decisions = collect_items(notes, {"decision"});
  // Keywords must be lower case, since collect_items lower-cases only the heading; substring
  // matching lets "next step" find "Next steps".
  const auto next = collect_items(notes, {"next step", "action item", "to-do", "todo", "follow-up", "follow up"});
  std::string out(greeting);
  out += "\n\nThanks for the conversation today.\n";
  auto section = [&](const char* title, const std::vector<std::string>& items) {
    out += "\n";
    out += title;
    out += "\n";
    for (const auto& i : items) out += i + "\n";
  };
  if (!decisions.empty()) section("Decisions", decisions);
  if (!next.empty()) section("Next steps", next);
  // The notes themselves go in only when neither list found anything; blank notes leave just
  // greeting, thanks and sign-off.
  if (decisions.empty() && next.empty() && !trim(notes).empty()) out += "\n" + cap_chars(trim(notes), 4000) + "\n";
  out += "\nBest,\n";
  return out;
}

std::vector<SiblingMeeting> sibling_meetings(const std::vector<db::Meeting>& meetings, std::string_view meeting_id,
                                             std::string_view event_id) {
  std::vector<SiblingMeeting> out;
  for (const auto& m : meetings)
    if (m.id != meeting_id && m.linked_event_id && *m.linked_event_id == event_id)
      out.push_back({m.id, m.title, m.started_at});
  return out;
}

std::string header_safe(std::string_view s) {
  // Works on code points, as the C1 values 0x80 to 0x9F also occur as bytes inside ordinary
  // characters: "É" is C3 89. Turning line breaks into spaces keeps a value from starting a new
  // header.
  std::u32string cs = text::decode_utf8(s);
  for (char32_t& c : cs)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
  return std::string(trim(text::encode_utf8(cs)));
}

std::string encode_header(std::string_view in, bool quote) {
  const std::string s = header_safe(in);
  const bool printable = std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  if (!printable) {
    std::string out;
    for (size_t pos = 0; pos < s.size();) {
      size_t end = pos;
      while (end < s.size()) {
        size_t n = utf8_len(static_cast<unsigned char>(s[end]));
        // 42 bytes make 56 of base64, and 12 of wrapping bring the word to 68, under RFC 2047's
        // limit of 75. Only whole characters are added, so each word decodes by itself; as a
        // character takes at most 4 bytes, the loop always advances.
        if (end + n - pos > 42) break;
        end += n;
      }
      if (!out.empty()) out += "\r\n ";
      out += "=?UTF-8?B?" + base64::encode(std::string_view(s).substr(pos, end - pos)) + "?=";
      pos = end;
    }
    return out;
  }
  if (quote && s.find_first_of("()<>[]:;\\,.@\"") != std::string::npos) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  return s;
}

std::string quoted_printable(std::string_view body) {
  std::string unix_body;
  // CRLF shrinks to LF so the line loop sees one kind of break. A lone CR stays and is later
  // written as =0D.
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    unix_body += body[i];
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t pos = 0;
  for (bool first = true;; first = false) {
    size_t nl = unix_body.find('\n', pos);
    std::string_view line = std::string_view(unix_body).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!first) out += "\r\n";
    size_t col = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      const auto b = static_cast<unsigned char>(line[i]);
      const bool last = i + 1 == line.size();
      // A space or tab that ends a line is written as =20 or =09, since mail transport may strip
      // trailing white space; "=" itself becomes =3D.
      const bool literal = (b >= 0x21 && b <= 0x7E && b != '=') || ((b == ' ' || b == '\t') && !last);
      const size_t len = literal ? 1 : 3;
      // Stopping at 75 leaves the 76th column for the soft break's "=". An escape counts as 3 and
      // moves over whole: at column 73, "=C3" would reach 76, so the line breaks first.
      if (col + len > 75) {
        out += "=\r\n";
        col = 0;
      }
      if (literal) {
        out += static_cast<char>(b);
      } else {
        out += '=';
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      col += len;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string rfc2822_date(int64_t unix_secs) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(unix_secs);
  struct tm tm {};
  if (!::localtime_r(&t, &tm)) ::gmtime_r(&t, &tm);
  const long off = tm.tm_gmtoff;
  // The sign is printed apart from the digits, so the size is split without it: -16200 s gives 270
  // minutes, printed as -0430.
  const long mins = (off < 0 ? -off : off) / 60;
  return fmt::format("{}, {} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[static_cast<size_t>(tm.tm_wday)],
                     tm.tm_mday, kMonths[static_cast<size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, off < 0 ? '-' : '+', mins / 60, mins % 60);
}

std::string build_eml(const std::vector<RecipientChip>& recipients, std::string_view subject,
                      std::string_view body, Clock& clock) {
  std::string out = "X-Unsent: 1\r\n";
  std::vector<std::string> to;
  for (const auto& r : recipients)
    if (auto a = address_of(r)) to.push_back(std::move(*a));
  // Chips without a usable address were dropped above; with none left, the To header is omitted
  // rather than written empty.
  if (!to.empty()) {
    out += "To: ";
    for (size_t i = 0; i < to.size(); ++i) out += (i ? ",\r\n " : "") + to[i];
    out += "\r\n";
  }
  out += "Subject: " + encode_header(subject, false) + "\r\n";
  out += "Date: " + rfc2822_date(clock.wall_secs()) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += "\r\n";
  out += quoted_printable(body);
  out += "\r\n";
  return out;
}

std::filesystem::path eml_path(const std::filesystem::path& data_dir) {
  return data_dir / "followup" / "Follow-up email.eml";
}

Result<std::filesystem::path> write_eml(const std::filesystem::path& data_dir, std::string_view message) {
  const auto path = eml_path(data_dir);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Error(ec.message()).context("create {}", text::debug_quote(path.parent_path().string()));
  TQ_TRY(fs::write_file_atomic(path, message).context("write {}", text::debug_quote(path.string())));
  return path;
}

Status open_path_with_default_app(const std::filesystem::path& path) {
  // The opener's output is not piped: the mail program it starts inherits whatever it has,
  // and a pipe held by that program would keep us waiting until the user closes it.
  platform::ChildOptions opts{platform::Stdio::Null, platform::Stdio::Null, platform::Stdio::Inherit, {}};
  auto child = platform::Child::spawn({"xdg-open", path.string()}, opts);
  if (!child.ok()) return make_error("could not run open: {}", child.error().phrases().back());
  // Blocks until xdg-open exits; a start that succeeded can still fail through the exit status
  // checked below.
  auto status = child->wait();
  if (!status.ok()) return make_error("could not run open: {}", status.error().phrases().back());
  if (!status->success()) return make_error("open exited with {}", platform::describe(*status));
  return ok();
}

}  // namespace tq::followup
