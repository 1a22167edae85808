/*
 * Connects Google accounts through OAuth, keeps their calendars and tokens, and turns the events
 * of those calendars into the application's own records. Sign-in sends the user to a URL carrying
 * a PKCE challenge and a state, takes the code from a loopback redirect, and trades it for tokens
 * that add_account() stores. Later fetches go through access_token(), which uses the cache or
 * refreshes, and then through send() and the JSON readers. The manager's account list and token
 * cache have no lock of their own, so callers must not use one manager from two threads at once.
 */
#include "awareness/calendar.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/netmeter.hpp"
#include "core/oauth_util.hpp"
#include "platform/http.hpp"
#include "platform/secret.hpp"
#include "util/clock.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tq::calendar {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kTag = "[calendar] ";
// Cap on the bytes send() holds for one answer. A body that would pass it leaves the caller
// without an answer.
constexpr size_t kMaxBody = 8u * 1024u * 1024u;
// Sixty-four open brackets are accepted; the 65th is refused.
constexpr int kMaxDepth = 64;
constexpr const char* kScopeHost = "https://www.googleapis.com";

// ---- JSON records ----

// Answers come from outside: refuse deep nesting before the parser sees it.
Result<Json> parse_bounded(std::string_view body) {
  // One pass counts the open brackets outside strings, so a title full of brackets adds no depth.
  // Escapes are tracked because an escaped quote must not end the string. Whether brackets match
  // is left to the strict parser.
  int depth = 0;
  bool in_str = false, esc = false;
  for (char c : body) {
    if (in_str) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
    } else if (c == '"') {
      in_str = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return make_error("nested too deeply");
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return json::parse_strict(body);
}

// A listed key: absent or null is nothing, another type than text fails the record.
Result<std::optional<std::string>> opt_str(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return make_error("invalid type for `{}`", key);
  return std::optional<std::string>(it->get<std::string>());
}

// Unlike opt_str(), this folds an absent key and null into false, so the caller can't tell them
// from a stated false.
Result<bool> opt_bool(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return false;
  if (!it->is_boolean()) return make_error("invalid type for `{}`", key);
  return it->get<bool>();
}

// The pointer reaches into o and is valid only while o lives unchanged. Null stands for an absent
// or null key, which keeps an empty array distinct from none.
Result<const Json*> opt_array(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (!it->is_array()) return make_error("invalid type for `{}`", key);
  return &*it;
}

// The result may hold both fields, one or neither; ev_time_ms() decides between them.
Result<std::optional<EvTime>> ev_time_from(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<EvTime>();
  if (!it->is_object()) return make_error("invalid type for `{}`", key);
  EvTime t;
  TQ_TRY_ASSIGN(t.date_time, opt_str(*it, "dateTime"));
  TQ_TRY_ASSIGN(t.date, opt_str(*it, "date"));
  return std::optional<EvTime>(std::move(t));
}

// ---- dates ----

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day comes last and the month lengths follow one
  // formula. 1970-01-01 becomes year 1969: era 4, year 369 of the era, day 306, so 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down; yoe then stays
  // within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil(), with the same year from March. Month index 0 is March, so 10
// and 11 are January and February, which belong to the next civil year; the last line adds it. Day
// 0 gives 1970-01-01.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table and must be 1 to 12; both callers test the month before they ask.
unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : k[m - 1];
}

// Exactly n ASCII digits at s[pos].
std::optional<int> digits(std::string_view s, size_t pos, size_t n) {
  // A string that is too short fails here, so a caller whose digits were found may index any
  // character before them.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "%Y-%m-%d": a year of four digits, month and day of one or two, nothing after.
std::optional<int64_t> parse_date_days(std::string_view s) {
  auto y = digits(s, 0, 4);
  if (!y || s.size() < 5 || s[4] != '-') return std::nullopt;
  size_t pos = 5;
  // Takes up to max digits and moves pos past them. In 2024-1-05 the month is 1 and pos stops at
  // the dash; in 2024-123-05 it takes 12, and the dash test then meets the 3 and fails.
  auto num = [&](size_t max) -> std::optional<unsigned> {
    size_t n = 0;
    unsigned v = 0;
    while (pos < s.size() && n < max && s[pos] >= '0' && s[pos] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return std::nullopt;
    return v;
  };
  auto m = num(2);
  if (!m || pos >= s.size() || s[pos] != '-') return std::nullopt;
  ++pos;
  auto d = num(2);
  if (!d || pos != s.size()) return std::nullopt;
  // The order matters: the month must be known to be in range before days_in_month() uses it.
  if (*m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, *m)) return std::nullopt;
  return days_from_civil(*y, *m, *d);
}

// ---- HTTP ----

http::Request request(const OAuthProvider& p, std::string method, std::string url) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout_ms = p.connect_timeout_ms;
  r.total_timeout_ms = p.total_timeout_ms;
  // A redirect could carry the bearer token to another host.
  r.follow_redirects = false;
  r.headers.emplace_back("Accept", "application/json");
  return r;
}

http::Request bearer_get(const OAuthProvider& p, std::string url, std::string_view token) {
  http::Request r = request(p, "GET", std::move(url));
  r.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return r;
}

struct Answer {
  http::ResponseHead head;
  std::string body;
};

// Where a request failed: before its head (sending) or while its body streamed.
struct Sent {
  // With this and send_error both empty, the head arrived but the body broke off or grew past the
  // cap.
  std::optional<Answer> answer;
  std::optional<Error> send_error;  // set when nothing came back
};

// One request inside a labelled network-meter operation, closed without byte counts.
Sent send(const http::Request& req) {
  netmeter::OpGuard op = netmeter::op_begin(netmeter::Purpose::calendar_sync, netmeter::host_of(req.url));
  Answer a;
  http::Failure failure;
  auto head = http::stream(
      req, http::HeadFn{},
      [&](std::string_view chunk) -> Status {
        // Tested before the append, so the body held never passes the cap.
        if (a.body.size() + chunk.size() > kMaxBody) return make_error("response larger than {} bytes", kMaxBody);
        a.body.append(chunk);
        return ok();
      },
      http::ProgressFn{}, &failure);
  op.finish(std::nullopt, std::nullopt);
  Sent s;
  // The HTTP status isn't judged here: a 404 or 500 counts as an answer, and a caller that cares
  // reads head.status.
  if (head.ok()) {
    a.head = std::move(head).value();
    s.answer = std::move(a);
  } else if (!failure.head_received) {
    s.send_error = std::move(head).error();
  }
  return s;
}

// Secret store and token cache both file an account under this key: provider, colon, email.
// Another format would leave refresh tokens that are already stored out of reach.
std::string account_key(std::string_view provider, std::string_view email) {
  std::string k(provider);
  k += ':';
  k += email;
  return k;
}

// Gives the host in lower case, or an empty string when the link doesn't parse. The flag admits
// schemes that curl can't fetch, since only the host is wanted and nothing is sent.
std::string url_host(const std::string& link) {
  CURLU* u = curl_url();
  if (!u) return "";
  std::string host;
  if (curl_url_set(u, CURLUPART_URL, link.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    // curl allocates this string, so it has to go back through curl_free() once copied.
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
      host = text::ascii_lower(h);
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  return host;
}

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// ---- records ----

Result<Ev> ev_from_json(const Json& j) {
  // Keys not read below are ignored. A listed key of the wrong type refuses the whole event, and
  // fetch_events() then drops the answer of that calendar.
  if (!j.is_object()) return make_error("an event is not an object");
  Ev ev;
  TQ_TRY_ASSIGN(ev.id, opt_str(j, "id"));
  TQ_TRY_ASSIGN(ev.summary, opt_str(j, "summary"));
  TQ_TRY_ASSIGN(ev.start, ev_time_from(j, "start"));
  TQ_TRY_ASSIGN(ev.end, ev_time_from(j, "end"));
  TQ_TRY_ASSIGN(const Json* atts, opt_array(j, "attendees"));
  if (atts) {
    std::vector<EvAttendee> list;
    for (const Json& a : *atts) {
      if (!a.is_object()) return make_error("an attendee is not an object");
      EvAttendee x;
      TQ_TRY_ASSIGN(x.email, opt_str(a, "email"));
      TQ_TRY_ASSIGN(x.display_name, opt_str(a, "displayName"));
      TQ_TRY_ASSIGN(x.self, opt_bool(a, "self"));
      TQ_TRY_ASSIGN(x.response_status, opt_str(a, "responseStatus"));
      list.push_back(std::move(x));
    }
    ev.attendees = std::move(list);
  }
  TQ_TRY_ASSIGN(ev.hangout_link, opt_str(j, "hangoutLink"));
  // Only the entry points are lifted out of conferenceData; nothing else in it is kept.
  if (auto it = j.find("conferenceData"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return make_error("invalid type for `conferenceData`");
    TQ_TRY_ASSIGN(const Json* eps, opt_array(*it, "entryPoints"));
    if (eps) {
      std::vector<EntryPoint> list;
      for (const Json& e : *eps) {
        if (!e.is_object()) return make_error("an entry point is not an object");
        EntryPoint p;
        TQ_TRY_ASSIGN(p.entry_point_type, opt_str(e, "entryPointType"));
        TQ_TRY_ASSIGN(p.uri, opt_str(e, "uri"));
        list.push_back(std::move(p));
      }
      ev.entry_points = std::move(list);
    }
  }
  TQ_TRY_ASSIGN(ev.description, opt_str(j, "description"));
  TQ_TRY_ASSIGN(ev.location, opt_str(j, "location"));
  return ev;
}

Result<std::vector<ConnectedAccount>> accounts_from_json(const Json& j) {
  // Reads back the list that persist() writes. One bad account or calendar refuses all of it, and
  // load() then starts without accounts.
  if (!j.is_array()) return make_error("expected an array of accounts");
  std::vector<ConnectedAccount> out;
  for (const Json& a : j) {
    ConnectedAccount acc;
    TQ_TRY_ASSIGN(acc.provider, json::get_string(a, "provider"));
    TQ_TRY_ASSIGN(acc.email, json::get_string(a, "email"));
    auto cals = a.find("calendars");
    if (cals == a.end() || !cals->is_array()) return make_error("missing field `calendars`");
    for (const Json& c : *cals) {
      CalendarMeta m;
      TQ_TRY_ASSIGN(m.id, json::get_string(c, "id"));
      TQ_TRY_ASSIGN(m.summary, json::get_string(c, "summary"));
      // Each key is paired with the member it fills, so both flags share one check. An absent flag
      // keeps the member's default, but null is refused here, unlike in opt_bool().
      for (auto [key, flag] : {std::pair{"primary", &m.primary}, std::pair{"selected", &m.selected}}) {
        auto it = c.find(key);
        if (it == c.end()) continue;
        if (!it->is_boolean()) return make_error("invalid type for `{}`", key);
        *flag = it->get<bool>();
      }
      acc.calendars.push_back(std::move(m));
    }
    out.push_back(std::move(acc));
  }
  return out;
}

// ---- times, links, platforms ----

std::optional<int64_t> parse_rfc3339_ms(std::string_view s) {
  // YYYY-MM-DD(T|t| )HH:MM:SS[.frac](Z|z|±HH:MM)
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  auto h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  // The seconds need 19 characters, so once all six numbers were found the separators tested after
  // them are in range.
  if (!y || !mo || !d || !h || !mi || !sec || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  // A second of 60 is let through for leap seconds and rolls over: 23:59:60 gives the same value
  // as 00:00:00 of the next day.
  if (*mo < 1 || *mo > 12 || *d < 1 || static_cast<unsigned>(*d) > days_in_month(*y, static_cast<unsigned>(*mo)) ||
      *h > 23 || *mi > 59 || *sec > 60)
    return std::nullopt;
  size_t pos = 19;
  int64_t frac_ms = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first three digits weigh 100, 10 and 1; then scale is 0 and further digits are read
    // without effect. So .5 is 500 ms and .1239 is 123 ms.
    int scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_ms += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    // The minutes end six characters after the sign, so the colon at pos + 3 is in range once both
    // numbers were found.
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset_min = (*oh * 60 + *om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t days = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d));
  // The offset is subtracted to reach UTC. 1970-01-01T02:00:00+02:00 gives 7200 - 120 * 60 = 0.
  const int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *sec - offset_min * 60;
  return secs * 1000 + frac_ms;
}

std::string rfc3339_utc(int64_t unix_ms) {
  // Both divisions round down, not toward zero, so times before 1970 keep a remainder of 0 to
  // 86399. For -1 ms the second is -1, the day -1 and the remainder 86399, which prints
  // 1969-12-31T23:59:59Z. Milliseconds are dropped.
  int64_t secs = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
}

// The date-time wins over the date, and one that doesn't parse gives nothing instead of falling
// back. A bare date counts from midnight UTC, so 1970-01-02 gives 86400000.
std::optional<int64_t> ev_time_ms(const std::optional<EvTime>& t) {
  if (!t) return std::nullopt;
  if (t->date_time) return parse_rfc3339_ms(*t->date_time);
  if (t->date) {
    auto days = parse_date_days(*t->date);
    if (!days) return std::nullopt;
    return *days * 86'400'000;
  }
  return std::nullopt;
}

MeetingPlatform detect_platform(const std::optional<std::string>& link) {
  if (!link) return MeetingPlatform::other;
  const std::string host = url_host(*link);
  const std::string all = text::ascii_lower(*link);
  // The host and the whole link are both searched, so a link that carries the meeting address in
  // its query, as a redirector's does, is still recognised. These are substring tests, which lets
  // subdomains match. zoom.com is accepted in the host only, and the first match wins.
  if (has(host, "zoom.us") || has(host, "zoom.com") || has(all, "zoom.us")) return MeetingPlatform::zoom;
  for (const char* t : {"teams.microsoft.com", "teams.live.com"})
    if (has(host, t) || has(all, t)) return MeetingPlatform::teams;
  if (has(host, "meet.google.com") || has(all, "meet.google.com")) return MeetingPlatform::meet;
  if (has(host, "webex.com") || has(all, "webex.com")) return MeetingPlatform::webex;
  return MeetingPlatform::other;
}

std::optional<std::string> find_meeting_url(const std::optional<std::string>& txt) {
  if (!txt) return std::nullopt;
  // Working on code points lets Unicode white space end a link as well.
  const std::u32string u = text::decode_utf8(*txt);
  auto is_cut = [](char32_t c) { return text::is_white_space(c) || c == U'"' || c == U'\'' || c == U'<' || c == U'>'; };
  size_t start = 0;
  // Runs one step past the last character, so that the final piece is closed and tested too.
  for (size_t i = 0; i <= u.size(); ++i) {
    if (i < u.size() && !is_cut(u[i])) continue;
    std::u32string piece = u.substr(start, i - start);
    start = i + 1;
    // Punctuation right after a link in running text isn't part of it: a link followed by a
    // closing bracket and a full stop loses both.
    while (!piece.empty() && std::u32string_view(U"),.;]}").find(piece.back()) != std::u32string_view::npos)
      piece.pop_back();
    std::string p = text::encode_utf8(piece);
    // The scheme must open the piece and be in lower case. Links to no known platform are passed
    // over, so an agenda link ahead of the meeting link does no harm.
    if ((p.rfind("http://", 0) == 0 || p.rfind("https://", 0) == 0) && detect_platform(p) != MeetingPlatform::other)
      return p;
  }
  return std::nullopt;
}

// Missing times don't fail the event: an unreadable start becomes 0 and an unreadable end becomes
// the start. The choose() of auto-record skips events whose end isn't after now, so one without an
// end can be picked only before it starts.
CalendarEvent ev_to_calendar_event(const Ev& ev, std::string_view account_email, std::string_view calendar_id) {
  CalendarEvent e;
  e.id = ev.id.value_or("");
  e.title = ev.summary.value_or("(no title)");
  e.start_ms = ev_time_ms(ev.start).value_or(0);
  e.end_ms = ev_time_ms(ev.end).value_or(e.start_ms);
  if (ev.attendees) {
    for (const auto& a : *ev.attendees) {
      Attendee x;
      x.email = a.email;
      x.name = a.display_name;
      x.response_status = a.response_status;
      // Either the server's flag or a match with the account's email, ignoring ASCII case, marks
      // the user. choose() depends on it to see whether other people take part and whether the
      // user declined.
      x.is_self = a.self || (a.email && text::ascii_lower(*a.email) == text::ascii_lower(account_email));
      e.attendees.push_back(std::move(x));
    }
  }
  // The link is sought in a fixed order: the hangout link, the first video entry point, a known
  // platform's link in the description, and last one in the location.
  if (ev.hangout_link) {
    e.meeting_url = ev.hangout_link;
  } else {
    bool video_seen = false;
    if (ev.entry_points) {
      for (const auto& p : *ev.entry_points) {
        if (p.entry_point_type && *p.entry_point_type == "video") {
          video_seen = true;
          e.meeting_url = p.uri;
          break;
        }
      }
    }
    // A video entry without a uri ends the search among entry points but still falls back to the
    // text fields.
    if (!video_seen || !e.meeting_url) {
      e.meeting_url = find_meeting_url(ev.description);
      if (!e.meeting_url) e.meeting_url = find_meeting_url(ev.location);
    }
  }
  e.platform = detect_platform(e.meeting_url);
  e.account_email = std::string(account_email);
  e.calendar_id = std::string(calendar_id);
  return e;
}

std::string form_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned, as a negative one would index outside hex. A space becomes a plus
  // and the at sign, 0x40, becomes %40; characters beyond ASCII are encoded byte by byte.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string form_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Each pair writes at least its equals sign, so out is empty only ahead of the first pair.
    if (!out.empty()) out.push_back('&');
    out += form_encode(k);
    out.push_back('=');
    out += form_encode(v);
  }
  return out;
}

// ---- the OAuth client ----

Result<OAuthProvider> google_provider_from(const EnvFn& env, const Result<stdfs::path>& config_dir,
                                           const GoogleEndpoints& endpoints) {
  // Both sources of the client id end here, so endpoints and scopes don't depend on which one
  // supplied it. The calendar scopes ask for reading only.
  auto make = [&](std::string id, std::optional<std::string> secret) {
    OAuthProvider p;
    p.client_id = std::move(id);
    p.client_secret = std::move(secret);
    p.auth_url = endpoints.auth_base + "/o/oauth2/v2/auth";
    p.token_url = endpoints.token_base + "/token";
    p.userinfo_url = endpoints.userinfo_base + "/v1/userinfo";
    p.api_base = endpoints.api_base;
    p.scope = std::string("openid email ") + kScopeHost + "/auth/calendar.calendarlist.readonly " + kScopeHost +
              "/auth/calendar.events.readonly";
    return p;
  };
  // A variable that isn't valid UTF-8 counts as unset.
  auto unicode = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (v && !text::is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  // The environment wins as a whole: once it gives an id, the file isn't read, and a secret that
  // stands only in the file isn't used.
  if (auto id = unicode(kClientIdVar)) return make(*id, unicode(kClientSecretVar));

  if (!config_dir.ok()) return Error(config_dir.error().message());
  const stdfs::path file = config_dir.value() / "oauth.json";
  auto text = fs::read_file(file);
  if (!text.ok())
    return Error(fmt::format("Google client ID not configured. Set {} (and {}) or create {}. See docs/CALENDAR_SETUP.md.",
                             kClientIdVar, kClientSecretVar, file.string()));
  auto doc = parse_bounded(text.value());
  if (!doc.ok()) return Error(doc.error().message());
  const Json& j = doc.value();
  if (!j.is_object() || !j.contains("google")) return Error("oauth.json is missing a 'google' object");
  // A lookup on a constant object can't add a missing key, so the test for the key has to come
  // first.
  const Json& g = j["google"];
  // Only an object is searched; for other types end() fills the place until the next line refuses
  // them.
  auto id = g.is_object() ? g.find("client_id") : g.end();
  if (!g.is_object() || id == g.end() || !id->is_string()) return Error("oauth.json: google.client_id missing");
  std::optional<std::string> secret;
  // The secret is optional. If it is absent or not text it stays unset, and the token forms then
  // leave it out.
  if (auto s = g.find("client_secret"); s != g.end() && s->is_string()) secret = s->get<std::string>();
  return make(id->get<std::string>(), std::move(secret));
}

// ---- tokens ----

Result<TokenAnswer> post_token(const OAuthProvider& provider,
                               const std::vector<std::pair<std::string, std::string>>& form) {
  // Takes either form: the refresh built in access_token() or the exchange built by
  // code_exchange_form(). Success is judged by the fields of the answer, not by the HTTP status.
  http::Request req = request(provider, "POST", provider.token_url);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = form_pairs(form);
  Sent sent = send(req);
  if (sent.send_error) return std::move(*sent.send_error).context("token request");
  // The answer may hold tokens: neither the body nor the parser's view of it goes into
  // the error.
  if (!sent.answer) return Error("parse token response");
  auto doc = parse_bounded(sent.answer->body);
  if (!doc.ok() || !doc->is_object()) return Error("parse token response");
  const Json& j = doc.value();
  auto access = opt_str(j, "access_token");
  auto refresh = opt_str(j, "refresh_token");
  auto err = opt_str(j, "error");
  auto desc = opt_str(j, "error_description");
  // Zero means that no lifetime was stated and becomes 3600 s at the end; a stated 0 is treated
  // alike. Negative, fractional or textual values refuse the answer.
  uint64_t expires = 0;
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    if (it->is_number_unsigned()) expires = it->get<uint64_t>();
    else if (it->is_number_integer() && it->get<int64_t>() >= 0) expires = static_cast<uint64_t>(it->get<int64_t>());
    else return Error("parse token response");
  }
  if (!access.ok() || !refresh.ok() || !err.ok() || !desc.ok()) return Error("parse token response");
  // Reported ahead of the missing token, because an error answer has no token either and its cause
  // would be lost.
  if (err.value()) return make_error("token endpoint error: {} {}", *err.value(), desc.value().value_or(""));
  if (!access.value()) return Error("no access_token in response");
  TokenAnswer t;
  t.access_token = *access.value();
  t.refresh_token = refresh.value();
  t.lifetime_secs = expires == 0 ? 3600 : expires;
  return t;
}

Result<std::string> load_refresh(secret::SecretStore& store, std::string_view provider, std::string_view email) {
  const std::string key = account_key(provider, email);
  // The two steps carry different contexts, so the message shows whether the entry or the loading
  // failed.
  if (Status s = store.entry(key); !s.ok()) return std::move(s).error().context("keychain entry");
  auto r = store.load(key);
  if (!r.ok()) return std::move(r).error().context("keychain load (not connected?)");
  return r;
}

// ---- the manager ----

CalendarManager CalendarManager::load(stdfs::path path, std::shared_ptr<secret::SecretStore> store,
                                      std::shared_ptr<Clock> clock) {
  // A missing, unreadable or malformed file gives a manager without accounts, not an error. No
  // secret is read here; access_token() loads the refresh token when it needs one.
  CalendarManager m;
  m.path_ = std::move(path);
  m.store_ = std::move(store);
  m.clock_ = std::move(clock);
  if (auto text = fs::read_file(m.path_); text.ok())
    if (auto doc = parse_bounded(text.value()); doc.ok())
      if (auto accounts = accounts_from_json(doc.value()); accounts.ok()) m.accounts_ = std::move(accounts).value();
  return m;
}

// The member hides the free function of the same name, so the fallback used without a clock has to
// be fully qualified.
int64_t CalendarManager::now_ms() const { return clock_ ? clock_->wall_ms() : ::tq::now_ms(); }

Status CalendarManager::persist() const {
  std::error_code ec;
  // ec goes unread on purpose of order: if the directory couldn't be made, the write below fails
  // and reports it.
  stdfs::create_directories(path_.parent_path(), ec);
  Json a = Json::array();
  for (const auto& acc : accounts_) a.push_back(acc.to_json());
  // A crash mid-write must not lose every account: write beside, then rename.
  Status st = fs::write_file_atomic(path_, json::dump(a, 2));
  if (!st.ok()) return std::move(st).error().context("persist calendars");
  return ok();
}

Status CalendarManager::add_account(ConnectedAccount account, std::string_view access_token,
                                    std::string_view refresh_token) {
  const std::string key = account_key(account.provider, account.email);
  if (!store_) return Error("keychain entry");
  if (Status s = store_->entry(key); !s.ok()) return std::move(s).error().context("keychain entry");
  // The refresh token is saved before anything in memory changes, so a failing store leaves the
  // manager as it was.
  if (Status s = store_->save(key, refresh_token); !s.ok()) return std::move(s).error().context("keychain save");

  auto same = [&](const ConnectedAccount& a) { return a.provider == account.provider && a.email == account.email; };
  // Connecting again replaces the account's record. The calendars selected so far are therefore
  // noted first and marked again by id; a calendar that arrives selected stays so.
  std::set<std::string> was_selected;
  for (const auto& old : accounts_)
    if (same(old))
      for (const auto& c : old.calendars)
        if (c.selected) was_selected.insert(c.id);
  for (auto& c : account.calendars)
    if (was_selected.count(c.id)) c.selected = true;

  // The token's lifetime isn't passed in, so it is kept for a fixed 50 minutes.
  cache_[key] = Cached{std::string(access_token), now_ms() + 3'000'000};
  // Must run before the move below, since same() compares with account through a reference.
  std::erase_if(accounts_, same);
  accounts_.push_back(std::move(account));
  return persist();
}

Status CalendarManager::disconnect(std::string_view provider, std::string_view email) {
  const std::string key = account_key(provider, email);
  if (!store_) return Error("keychain entry");
  if (Status s = store_->entry(key); !s.ok()) return std::move(s).error().context("keychain entry");
  // The secret goes first. If removing it fails, the cache and the account list stay untouched and
  // the call can be repeated.
  auto removed = store_->remove(key);
  if (!removed.ok()) return make_error("keychain delete: {}", removed.error().message());
  cache_.erase(key);
  std::erase_if(accounts_, [&](const ConnectedAccount& a) { return a.provider == provider && a.email == email; });
  return persist();
}

// ids is the complete selection over all accounts, not a change to it: calendars it doesn't name
// are deselected, and an empty list deselects them all. An id found under two accounts is set in
// both.
Status CalendarManager::set_selected(const std::vector<std::string>& ids) {
  const std::set<std::string> want(ids.begin(), ids.end());
  for (auto& a : accounts_)
    for (auto& c : a.calendars) c.selected = want.count(c.id) > 0;
  return persist();
}

Result<std::string> CalendarManager::access_token(const OAuthProvider& provider, std::string_view email) {
  const std::string key = account_key(provider.name, email);
  // A token that is still current spares both the secret store and the network.
  if (auto it = cache_.find(key); it != cache_.end() && now_ms() < it->second.expires_ms) return it->second.token;
  if (!store_) return Error("keychain entry");
  TQ_TRY_ASSIGN(std::string refresh, load_refresh(*store_, provider.name, email));
  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"client_id", provider.client_id}};
  // A client without a secret leaves the field out instead of sending it empty.
  if (provider.client_secret) form.emplace_back("client_secret", *provider.client_secret);
  TQ_TRY_ASSIGN(TokenAnswer t, post_token(provider, form));
  // Dropped a minute early, so a token doesn't run out on its way to the server: 3600 s are kept
  // for 3540. The floor of 60 stops very short lifetimes from causing a refresh on every call, so
  // 90 s gives 30 and is raised to 60.
  const int64_t keep = std::max<int64_t>(t.lifetime_secs > 60 ? static_cast<int64_t>(t.lifetime_secs - 60) : 0, 60);
  cache_[key] = Cached{t.access_token, now_ms() + keep * 1000};
  return t.access_token;
}

Result<std::vector<CalendarEvent>> CalendarManager::fetch_events(const OAuthProvider& client, int64_t from_minutes,
                                                                 int64_t to_minutes) {
  const int64_t now = now_ms();
  // Windows too wide for the arithmetic end at the years RFC 3339 can write.
  auto at = [now](int64_t minutes) {
    // Auto-record can pass the largest int64_t as its window, so the product is formed in 128 bits
    // and narrowed only after the clamp.
    const __int128 t = static_cast<__int128>(now) + static_cast<__int128>(minutes) * 60'000;
    constexpr int64_t lo = -62'135'596'800'000, hi = 253'402'300'799'000;  // 0001-01-01, 9999-12-31
    return rfc3339_utc(static_cast<int64_t>(std::clamp<__int128>(t, lo, hi)));
  };
  const std::string time_min = at(from_minutes);
  const std::string time_max = at(to_minutes);
  // Only selected calendars of this client's provider count. With none, no request is made and the
  // list comes back empty.
  std::vector<std::pair<std::string, std::string>> targets;
  for (const auto& a : accounts_)
    if (a.provider == client.name)
      for (const auto& c : a.calendars)
        if (c.selected) targets.emplace_back(a.email, c.id);

  std::vector<CalendarEvent> out;
  for (const auto& [email, cal] : targets) {
    // A token that can't be had ends the whole call with its error, whereas a failed events
    // request costs only its own calendar.
    TQ_TRY_ASSIGN(std::string token, access_token(client, email));
    // singleEvents turns a recurring meeting into its occurrences, which ordering by start time
    // requires. Google compares timeMin with an event's end and timeMax with its start, so a
    // meeting under way is found even when from_minutes is 0. At most 50 events are asked for per
    // calendar.
    const std::string url = client.api_base + "/calendar/v3/calendars/" + form_encode(cal) + "/events?" +
                            form_pairs({{"timeMin", time_min},
                                        {"timeMax", time_max},
                                        {"singleEvents", "true"},
                                        {"orderBy", "startTime"},
                                        {"maxResults", "50"}});
    Sent sent = send(bearer_get(client, url, token));
    std::optional<Error> failed;
    // Collected apart from out, so a calendar whose answer turns out bad halfway adds none of its
    // events.
    std::vector<CalendarEvent> got;
    if (sent.send_error) {
      failed = std::move(*sent.send_error).context("events request");
    } else {
      // A body that broke off becomes an error result here and takes the same path as one that
      // doesn't parse.
      auto doc = sent.answer ? parse_bounded(sent.answer->body) : Result<Json>(Error("body not read"));
      Result<const Json*> items = doc.ok() && doc->is_object() ? opt_array(doc.value(), "items")
                                                              : Result<const Json*>(Error("not an object"));
      if (!items.ok()) {
        failed = Error("parse events");
      } else if (items.value()) {
        for (const Json& it : *items.value()) {
          auto ev = ev_from_json(it);
          if (!ev.ok()) {
            failed = Error("parse events");
            break;
          }
          got.push_back(ev_to_calendar_event(ev.value(), email, cal));
        }
      }
    }
    if (failed) {
      log(kTag, "events for {}/{} failed: {}", email, cal, failed->chain());
      continue;
    }
    for (auto& e : got) out.push_back(std::move(e));
  }
  // Each answer is ordered by itself, but their concatenation isn't. The stable sort keeps events
  // with equal starts in the order of their calendars.
  std::stable_sort(out.begin(), out.end(), [](const CalendarEvent& a, const CalendarEvent& b) { return a.start_ms < b.start_ms; });
  return out;
}

Result<std::optional<CalendarEvent>> CalendarManager::fetch_event(const OAuthProvider& client,
                                                                  std::string_view event_id) {
  struct Candidate {
    std::string email, cal;
    bool selected;
  };
  // An event id doesn't say which calendar holds it, so every calendar of the provider is a
  // candidate, selected or not.
  std::vector<Candidate> cands;
  for (const auto& a : accounts_)
    if (a.provider == client.name)
      for (const auto& c : a.calendars) cands.push_back({a.email, c.id, c.selected});
  if (cands.empty()) return Error("no connected calendar account");
  // Selected calendars are asked first, as the event most likely came from one; within each group
  // the order stays.
  std::stable_partition(cands.begin(), cands.end(), [](const Candidate& c) { return c.selected; });

  // missing notes that a calendar answered not found, while last keeps the latest failure of
  // another kind. The first calendar that returns a readable event ends the search.
  bool missing = false;
  std::optional<Error> last;
  for (const auto& c : cands) {
    auto token = access_token(client, c.email);
    if (!token.ok()) {
      log(kTag, "token for {} failed: {}", c.email, token.error().chain());
      // Another account may still have a working token, so the search goes on.
      last = token.error();
      continue;
    }
    const std::string url = client.api_base + "/calendar/v3/calendars/" + form_encode(c.cal) + "/events/" +
                            form_encode(event_id);
    Sent sent = send(bearer_get(client, url, token.value()));
    std::optional<Error> failed;
    if (sent.send_error) {
      failed = std::move(*sent.send_error).context("event request");
    } else if (!sent.answer) {
      failed = Error("parse event");
    } else {
      const long st = sent.answer->head.status;
      if (st >= 200 && st <= 299) {
        auto doc = parse_bounded(sent.answer->body);
        auto ev = doc.ok() ? ev_from_json(doc.value()) : Result<Ev>(Error("not json"));
        if (ev.ok()) return std::optional<CalendarEvent>(ev_to_calendar_event(ev.value(), c.email, c.cal));
        failed = Error("parse event");
      } else if (st == 404 || st == 410) {
        // Not a failure: this calendar lacks the event or it was deleted there, and another may
        // still have it.
        missing = true;
        continue;
      } else {
        failed = make_error("event request failed: HTTP {}", sent.answer->head.status_text());
      }
    }
    log(kTag, "event {} via {}/{} failed: {}", event_id, c.email, c.cal, failed->chain());
    last = std::move(failed);
  }
  // One plain not found outweighs failures elsewhere and gives an empty optional. An error comes
  // back only when no calendar answered that way.
  if (missing) return std::optional<CalendarEvent>();
  if (last) return std::move(*last);
  return Error("calendar lookup failed");
}

// ---- sign-in ----

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The hash covers the verifier's text, not the bytes it encodes, as the S256 method of PKCE
  // requires. The token endpoint repeats this on the verifier sent with the code.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64::encode_url(digest, sizeof digest);
}

Result<Pkce> pkce() {
  TQ_TRY_ASSIGN(std::string verifier, oauth_util::b64url_random(32));
  Pkce p;
  // Has to precede the move below, which takes the text out of verifier.
  p.challenge = pkce_challenge(verifier);
  p.verifier = std::move(verifier);
  return p;
}

Result<LoopbackListener> LoopbackListener::bind() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::strerror(errno)).context("bind loopback");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Bound to the loopback address, so only programs on this machine can connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one. getsockname() then writes the real number into addr,
  // in network byte order.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Built before close(), which may overwrite errno.
    Error e = Error(std::strerror(errno)).context("bind loopback");
    ::close(fd);
    return e;
  }
  return LoopbackListener(fd, ntohs(addr.sin_port));
}

// The object owns the socket, so it must outlive the wait in serve_loopback_redirect(), which only
// borrows the descriptor.
LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

// The numeric address fits the IPv4 socket from bind(); a host name might resolve to IPv6 and miss
// it. OAuth expects the same string in the authorization URL and in the code exchange.
std::string redirect_uri(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string authorization_url(const OAuthProvider& p, std::string_view redirect, std::string_view challenge,
                              std::string_view state) {
  // Offline access together with a forced consent makes Google issue a refresh token even to a
  // user who agreed before; without one, access_token() would have nothing to renew with. The
  // state comes back in the redirect and is compared there.
  const std::string q = form_pairs({{"client_id", p.client_id},
                                    {"redirect_uri", std::string(redirect)},
                                    {"response_type", "code"},
                                    {"scope", p.scope},
                                    {"code_challenge", std::string(challenge)},
                                    {"code_challenge_method", "S256"},
                                    {"state", std::string(state)},
                                    {"access_type", "offline"},
                                    {"prompt", "consent"}});
  // The pairs are joined with an ampersand when the endpoint already carries a query.
  return p.auth_url + (p.auth_url.find('?') == std::string::npos ? "?" : "&") + q;
}

std::vector<std::pair<std::string, std::string>> code_exchange_form(const OAuthProvider& p, std::string_view code,
                                                                    std::string_view redirect,
                                                                    std::string_view verifier) {
  // code_verifier reveals the text behind the challenge sent earlier, which ties the exchange to
  // the program that began the sign-in. The redirect must repeat the one used then.
  std::vector<std::pair<std::string, std::string>> f = {{"grant_type", "authorization_code"},
                                                        {"code", std::string(code)},
                                                        {"redirect_uri", std::string(redirect)},
                                                        {"client_id", p.client_id},
                                                        {"code_verifier", std::string(verifier)}};
  if (p.client_secret) f.emplace_back("client_secret", *p.client_secret);
  return f;
}

namespace {

std::string form_decode(std::string_view s) {
  // The bytes are gathered first and checked as UTF-8 only at the end, because one character can
  // span several escapes: %C3%A9 is a single letter. A percent sign without two hex digits after
  // it is kept, so 100% comes through unchanged.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      // Steps over the two digits; the loop's own increment covers the percent sign.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return text::sanitize_utf8(out);
}

// The query of the request line's target; a later pair replaces an earlier one.
std::map<std::string, std::string> query_of_request(std::string_view raw) {
  const std::string t = text::sanitize_utf8(raw);
  std::string_view first(t);
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  auto tokens = text::split_whitespace(first);
  // In GET /?code=a&state=b HTTP/1.1 the second word is the target. An empty read has no second
  // word, yields no pairs and so ends as a 404 in the caller.
  std::string target = tokens.size() >= 2 ? tokens[1] : "/";
  std::map<std::string, std::string> q;
  auto hash = target.find('#');
  // Cut before the search for a question mark, so that one inside a fragment isn't taken for the
  // start of the query.
  if (hash != std::string::npos) target.resize(hash);
  auto qm = target.find('?');
  if (qm == std::string::npos) return q;
  std::string_view rest = std::string_view(target).substr(qm + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    // As a length, npos takes all that is left, so the last pair needs no case of its own; the
    // same holds for a key without an equals sign.
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string k = form_decode(pair.substr(0, eq));
    std::string v = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    q[std::move(k)] = std::move(v);
  }
  return q;
}

// ms must be above 0, because a zero timeval turns the timeout off; the caller therefore passes at
// least 1. 1500 becomes 1 s and 500000 microseconds.
void set_timeouts(int fd, int64_t ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

Result<std::string> serve_loopback_redirect(int listener, std::string_view expected_state, int64_t timeout_ms,
                                            int64_t read_timeout_ms) {
  const int64_t deadline = mono_ms() + timeout_ms;
  for (;;) {
    // Worked out anew each round against one deadline, so stray connections can't stretch the wait
    // as a whole.
    const int64_t left = deadline - mono_ms();
    if (left <= 0) return Error("timed out waiting for authorization");
    pollfd pf{listener, POLLIN, 0};
    // Capped at a minute, which keeps the value within an int. A return of 0 only leads back to
    // the deadline test.
    int pr = ::poll(&pf, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (pr == 0) continue;
    if (pr < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno)).context("accept");
    }
    // The flag keeps child processes from inheriting the connection.
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno)).context("accept");
    }
    // A connection that sends nothing must not hold the wait: its read ends in time and
    // counts as empty.
    set_timeouts(conn, std::max<int64_t>(1, std::min(read_timeout_ms, deadline - mono_ms())));
    char buf[4096] = {0};
    // Only the request line is of interest, so a single read is made and the headers are ignored.
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n < 0) n = 0;
    const auto q = query_of_request(std::string_view(buf, static_cast<size_t>(n)));
    const bool has_error = q.count("error") > 0, has_code = q.count("code") > 0;
    // Browsers also ask for other things, such as a site icon. Those requests get a 404 and the
    // wait goes on.
    if (!has_error && !has_code) {
      (void)oauth_util::write_response(conn, "404 Not Found", "");
      ::close(conn);
      continue;
    }
    // The state is checked before anything else: a redirect that doesn't carry ours came
    // from somewhere else and proves nothing, success or failure.
    auto st = q.find("state");
    // A wrong or absent state ends the wait with an error; no further redirect is listened for.
    if (st == q.end() || st->second != expected_state) {
      (void)oauth_util::write_response(conn, "400 Bad Request",
                                       "Authorization failed: state mismatch. You can close this tab.");
      ::close(conn);
      return Error("OAuth state mismatch (possible CSRF)");
    }
    // If a redirect carries both error and code, the error wins.
    if (has_error) {
      const std::string err = q.at("error");
      (void)oauth_util::write_response(conn, "400 Bad Request",
                                       "Authorization failed: " + err + ". You can close this tab.");
      ::close(conn);
      return make_error("authorization denied: {}", err);
    }
    (void)oauth_util::write_response(conn, "200 OK", "Quennet is connected. You can close this tab.");
    ::close(conn);
    return q.at("code");
  }
}

Result<std::string> fetch_userinfo_email(const OAuthProvider& p, std::string_view access_token) {
  Sent sent = send(bearer_get(p, p.userinfo_url, access_token));
  if (sent.send_error) return std::move(*sent.send_error).context("userinfo request");
  if (!sent.answer) return Error("parse userinfo");
  auto doc = parse_bounded(sent.answer->body);
  if (!doc.ok() || !doc->is_object()) return Error("parse userinfo");
  auto email = opt_str(doc.value(), "email");
  if (!email.ok()) return Error("parse userinfo");
  // An answer without an email can't be used, since accounts are told apart by provider and email.
  if (!email.value()) return Error("no email in userinfo");
  return *email.value();
}

Result<std::vector<CalendarMeta>> fetch_calendars(const OAuthProvider& p, std::string_view access_token) {
  Sent sent = send(bearer_get(p, p.api_base + "/calendar/v3/users/me/calendarList", access_token));
  if (sent.send_error) return std::move(*sent.send_error).context("calendarList request");
  if (!sent.answer) return Error("parse calendarList");
  // An error answer has no "items": taking it as an account without calendars would store
  // a broken connection as a success.
  const long st = sent.answer->head.status;
  if (st < 200 || st > 299) return Error(sent.answer->head.status_text()).context("calendarList request");
  auto doc = parse_bounded(sent.answer->body);
  if (!doc.ok() || !doc->is_object()) return Error("parse calendarList");
  auto items = opt_array(doc.value(), "items");
  if (!items.ok()) return Error("parse calendarList");
  std::vector<CalendarMeta> out;
  // A successful answer without items is an account with no calendars, not an error.
  if (!items.value()) return out;
  for (const Json& it : *items.value()) {
    if (!it.is_object()) return Error("parse calendarList");
    auto id = it.find("id");
    auto summary = opt_str(it, "summary");
    auto primary = opt_bool(it, "primary");
    // One malformed entry refuses the whole list, so no calendar goes missing unnoticed.
    if (id == it.end() || !id->is_string() || !summary.ok() || !primary.ok()) return Error("parse calendarList");
    CalendarMeta m;
    m.id = id->get<std::string>();
    // Falls back to the id, which therefore has to be set on the line before.
    m.summary = summary.value().value_or(m.id);
    m.primary = primary.value();
    // Only the primary calendar starts out selected; add_account() then adds what the user had
    // selected before.
    m.selected = m.primary;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tq::calendar
