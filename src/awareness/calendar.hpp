#pragma once
// Google Calendar: the connected accounts and their tokens, the event reads, the sign-in
// pieces, and the detection of meeting links.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/calendar_types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq {
class Clock;
}
namespace tq::secret {
class SecretStore;
}

namespace tq::calendar {

// ---- Google's event records (keys not listed are ignored) ----

struct EvTime {
  std::optional<std::string> date_time;  // "dateTime", RFC 3339
  std::optional<std::string> date;       // "date", %Y-%m-%d
};

struct EvAttendee {
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  bool self = false;
  std::optional<std::string> response_status;
};

struct EntryPoint {
  std::optional<std::string> entry_point_type;
  std::optional<std::string> uri;
};

struct Ev {
  std::optional<std::string> id, summary;
  std::optional<EvTime> start, end;
  std::optional<std::vector<EvAttendee>> attendees;
  std::optional<std::string> hangout_link;
  std::optional<std::vector<EntryPoint>> entry_points;  // "conferenceData"."entryPoints"
  std::optional<std::string> description, location;
};

// A listed key of the wrong JSON type fails the whole record; null counts as absent.
Result<Ev> ev_from_json(const Json& j);

CalendarEvent ev_to_calendar_event(const Ev& ev, std::string_view account_email, std::string_view calendar_id);
std::optional<int64_t> ev_time_ms(const std::optional<EvTime>& t);
// RFC 3339 with any offset, to Unix milliseconds (finer digits dropped).
std::optional<int64_t> parse_rfc3339_ms(std::string_view s);
// Whole seconds in UTC with the suffix "Z" (2025-03-04T09:00:00Z).
std::string rfc3339_utc(int64_t unix_ms);
std::optional<std::string> find_meeting_url(const std::optional<std::string>& text);
MeetingPlatform detect_platform(const std::optional<std::string>& link);

// The application/x-www-form-urlencoded byte serializer: letters, digits and *-._ stay, a
// blank becomes "+", every other byte %XX.
std::string form_encode(std::string_view s);
std::string form_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// ---- accounts ----

struct CalendarMeta {
  std::string id;
  std::string summary;
  bool primary = false;
  bool selected = false;

  bool operator==(const CalendarMeta&) const = default;
  Json to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["summary"] = summary;
    j["primary"] = primary;
    j["selected"] = selected;
    return j;
  }
};

struct ConnectedAccount {
  std::string provider;  // always "google"
  std::string email;
  std::vector<CalendarMeta> calendars;  // in the order of Google's calendar list

  bool operator==(const ConnectedAccount&) const = default;
  Json to_json() const {
    Json c = Json::array();
    for (const auto& m : calendars) c.push_back(m.to_json());
    Json j = Json::object();
    j["provider"] = provider;
    j["email"] = email;
    j["calendars"] = std::move(c);
    return j;
  }
};

// "calendars.json": required keys must be there with their types, flags default to false.
Result<std::vector<ConnectedAccount>> accounts_from_json(const Json& j);

// Where Google's services answer. Tests point every base at a local stand-in.
struct GoogleEndpoints {
  std::string auth_base = "https://accounts.google.com";
  std::string token_base = "https://oauth2.googleapis.com";
  std::string userinfo_base = "https://openidconnect.googleapis.com";
  std::string api_base = "https://www.googleapis.com";
};

struct OAuthProvider {
  std::string name = "google";
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string auth_url;
  std::string token_url;
  std::string scope;
  std::string userinfo_url;
  std::string api_base;  // the Calendar API's scheme and host
  // Every request runs under the calendar lock: one stall must not hold it for long.
  int64_t connect_timeout_ms = 10'000;
  int64_t total_timeout_ms = 30'000;
};

inline constexpr const char* kClientIdVar = "QUENNET_GOOGLE_CLIENT_ID";
inline constexpr const char* kClientSecretVar = "QUENNET_GOOGLE_CLIENT_SECRET";

using EnvFn = std::function<std::optional<std::string>(const std::string&)>;
// The OAuth client from the environment, else from "oauth.json" in the config folder. The
// error's message is the text the user sees.
Result<OAuthProvider> google_provider_from(const EnvFn& env, const Result<std::filesystem::path>& config_dir,
                                           const GoogleEndpoints& endpoints);

struct TokenAnswer {
  std::string access_token;
  std::optional<std::string> refresh_token;
  uint64_t lifetime_secs = 0;
};

// POSTs the form, in its order, to the token endpoint.
Result<TokenAnswer> post_token(const OAuthProvider& provider,
                               const std::vector<std::pair<std::string, std::string>>& form);
// The account's refresh token from the keyring.
Result<std::string> load_refresh(secret::SecretStore& store, std::string_view provider, std::string_view email);

// The connected accounts, "calendars.json" and the in-memory access-token cache. Every call
// is made with the calendar lock held, network requests included.
class CalendarManager {
 public:
  CalendarManager() = default;
  static CalendarManager load(std::filesystem::path path, std::shared_ptr<secret::SecretStore> store,
                              std::shared_ptr<Clock> clock);

  const std::vector<ConnectedAccount>& accounts() const { return accounts_; }
  const std::filesystem::path& path() const { return path_; }

  Status persist() const;
  Status add_account(ConnectedAccount account, std::string_view access_token, std::string_view refresh_token);
  Status disconnect(std::string_view provider, std::string_view email);
  Status set_selected(const std::vector<std::string>& ids);
  Result<std::string> access_token(const OAuthProvider& provider, std::string_view email);

  // Events between now + from and now + to minutes across the selected calendars.
  Result<std::vector<CalendarEvent>> fetch_events(const OAuthProvider& client, int64_t from_minutes, int64_t to_minutes);
  // One event by id in any calendar of the accounts; nothing when every answer was 404/410.
  Result<std::optional<CalendarEvent>> fetch_event(const OAuthProvider& client, std::string_view event_id);

 private:
  struct Cached {
    std::string token;
    int64_t expires_ms = 0;
  };
  int64_t now_ms() const;

  std::vector<ConnectedAccount> accounts_;
  std::filesystem::path path_;
  std::map<std::string, Cached> cache_;
  std::shared_ptr<secret::SecretStore> store_;
  std::shared_ptr<Clock> clock_;
};

// ---- sign-in ----

struct Pkce {
  std::string verifier;
  std::string challenge;
};
Result<Pkce> pkce();
std::string pkce_challenge(std::string_view verifier);

// A TCP listener on 127.0.0.1 at a port the system picks; closed with the object.
class LoopbackListener {
 public:
  static Result<LoopbackListener> bind();
  LoopbackListener(LoopbackListener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  LoopbackListener(const LoopbackListener&) = delete;
  ~LoopbackListener();
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

 private:
  LoopbackListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::string redirect_uri(uint16_t port);
std::string authorization_url(const OAuthProvider& p, std::string_view redirect, std::string_view challenge,
                              std::string_view state);
std::vector<std::pair<std::string, std::string>> code_exchange_form(const OAuthProvider& p, std::string_view code,
                                                                    std::string_view redirect,
                                                                    std::string_view verifier);

// Answers connections until one carries "code" or "error": the code, or an error. Gives up
// with "timed out waiting for authorization" after timeout_ms; a connection that sends
// nothing within read_timeout_ms counts as an empty request.
Result<std::string> serve_loopback_redirect(int listener, std::string_view expected_state, int64_t timeout_ms,
                                            int64_t read_timeout_ms = 5'000);

Result<std::string> fetch_userinfo_email(const OAuthProvider& p, std::string_view access_token);
Result<std::vector<CalendarMeta>> fetch_calendars(const OAuthProvider& p, std::string_view access_token);

}  // namespace tq::calendar
