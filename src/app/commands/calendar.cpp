// Calendar accounts: the list, the calendar selection and the Google sign-in. The manager
// is held through its slot for each call; the sign-in holds no lock while it waits for the
// browser or talks to Google.
#include "app/commands.hpp"
#include "app/lib.hpp"
#include "awareness/calendar.hpp"
#include "core/oauth_util.hpp"
#include "platform/paths.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"

namespace tq::commands {

namespace stdfs = std::filesystem;

// Before the state or its services exist, the default endpoints are used. A missing config folder
// is passed on as an error value instead of ending the call, which leaves google_provider_from to
// decide whether it needs the folder.
Result<calendar::OAuthProvider> google_provider(app::App& app) {
  auto st = app.state();
  const calendar::GoogleEndpoints endpoints = st && st->services ? st->services->google : calendar::GoogleEndpoints{};
  const stdfs::path dir = paths::config_dir();
  const Result<stdfs::path> config = dir.empty() ? Result<stdfs::path>(Error("failed to resolve app config dir")) : dir;
  return calendar::google_provider_from([](const std::string& name) { return env::get(name); }, config, endpoints);
}

namespace {

// Runs the whole sign-in in one call: browser consent, code exchange, account lookup, then
// storing. The account is added last, so a failure at any earlier step leaves the stored accounts
// as they were.
Result<Json> connect(Ctx& c, const std::optional<std::string>& provider_arg) {
  // Missing and null both mean "google"; any other name is refused before a port is opened.
  const std::string provider = provider_arg.value_or("google");
  if (provider != "google") return make_error("provider '{}' not supported yet (Google only)", provider);
  TQ_TRY_ASSIGN(calendar::OAuthProvider client, google_provider(c.app));
  // The challenge goes into the browser's URL and the verifier only into the later token request,
  // which ties the code to this attempt. The random `state` ties the redirect to it in the same
  // way.
  TQ_TRY_ASSIGN(calendar::Pkce pair, calendar::pkce());
  TQ_TRY_ASSIGN(std::string state, oauth_util::b64url_random(16));
  auto bound = calendar::LoopbackListener::bind();
  if (!bound.ok()) return std::move(bound).error();
  std::optional<calendar::LoopbackListener> listener(std::move(bound).value());
  // The listener must be bound before this, because the redirect address contains its port, and
  // before the browser opens, so that a quick redirect finds it listening. The same address is
  // sent again in the code exchange.
  const std::string redirect = calendar::redirect_uri(listener->port());
  const app::Services& services = *c.state.services;
  TQ_TRY(services.open_url(calendar::authorization_url(client, redirect, pair.challenge, state)));

  const int listen_fd = listener->fd();
  const int64_t timeout = services.sign_in_timeout_ms;
  // `state` can be captured by reference because block_on does not return until the wait has
  // ended.
  auto code = c.app.runtime().block_on(
      [listen_fd, &state, timeout] { return calendar::serve_loopback_redirect(listen_fd, state, timeout); });
  listener.reset();  // the port is released however the wait ended
  if (!code.ok()) return std::move(code).error();

  TQ_TRY_ASSIGN(calendar::TokenAnswer tokens,
                calendar::post_token(client, calendar::code_exchange_form(client, code.value(), redirect, pair.verifier)));
  // Without a refresh token the account could not be renewed later, so the sign-in fails here and
  // nothing is stored.
  if (!tokens.refresh_token) return Error("provider returned no refresh token");
  TQ_TRY_ASSIGN(std::string email, calendar::fetch_userinfo_email(client, tokens.access_token));
  TQ_TRY_ASSIGN(std::vector<calendar::CalendarMeta> calendars, calendar::fetch_calendars(client, tokens.access_token));

  calendar::ConnectedAccount account{provider, std::move(email), std::move(calendars)};
  // Written before the account is moved into the manager below.
  const Json answer = account.to_json();
  {
    // Locked only now, after the network requests, so other calendar commands are not held up by a
    // slow sign-in.
    auto cal = c.state.calendar.lock();
    TQ_TRY(cal->add_account(std::move(account), tokens.access_token, *tokens.refresh_token));
  }
  return answer;
}

// The window's end must be a date-time the requests can write (years 1 to 9999).
Status check_window(int64_t minutes) {
  constexpr int64_t kFirst = -62'135'596'800'000, kLast = 253'402'300'799'000;
  // 128-bit arithmetic keeps the product exact: the largest int64 number of minutes times 60,000
  // would overflow 64 bits and could wrap into the accepted range. Negative minutes pass as long
  // as the end stays within the bounds.
  const __int128 end = static_cast<__int128>(now_ms()) + static_cast<__int128>(minutes) * 60'000;
  if (end < kFirst || end > kLast)
    return make_error("withinMinutes {} is out of range: the window must end between the years 1 and 9999", minutes);
  return ok();
}

Result<Json> upcoming(Ctx& c, std::optional<int64_t> within) {
  // A missing value means the next 60 minutes. The range is checked before the client is read or
  // the lock taken.
  const int64_t minutes = within.value_or(60);
  TQ_TRY(check_window(minutes));
  TQ_TRY_ASSIGN(calendar::OAuthProvider client, google_provider(c.app));
  std::vector<calendar::CalendarEvent> events;
  {
    // Held across the requests; their own time limits bound the hold.
    auto cal = c.state.calendar.lock();
    TQ_TRY_ASSIGN(events, cal->fetch_events(client, 0, minutes));
  }
  Json out = Json::array();
  for (const auto& e : events) out.push_back(e.to_json());
  return out;
}

}  // namespace

void register_calendar(Registry& r) {
  r.add({"calendar_upcoming", Mode::async, {opt_integer("withinMinutes")},
         [](Ctx& c, const Args& a) { return from(upcoming(c, a.opt_integer("withinMinutes"))); }});

  // The guard lives to the end of the lambda, so the lock covers the whole disconnect.
  r.add({"calendar_disconnect", Mode::async, {text("provider"), text("email")}, [](Ctx& c, const Args& a) {
           auto cal = c.state.calendar.lock();
           return from(cal->disconnect(a.text("provider"), a.text("email")));
         }});

  r.add({"calendar_list_accounts", Mode::async, {}, [](Ctx& c, const Args&) {
           // Copied under the lock so that the JSON is built after it is released.
           std::vector<calendar::ConnectedAccount> copy;
           {
             auto cal = c.state.calendar.lock();
             copy = cal->accounts();
           }
           Json out = Json::array();
           for (const auto& a : copy) out.push_back(a.to_json());
           return Outcome::resolve(out);
         }});

  // An empty array passes decoding and reaches the manager as an empty selection.
  r.add({"calendar_set_selected", Mode::async, {texts("calendarIds")}, [](Ctx& c, const Args& a) {
           auto cal = c.state.calendar.lock();
           return from(cal->set_selected(a.texts("calendarIds")));
         }});

  // Must stay asynchronous: it blocks until the browser answers or the time limit passes.
  r.add({"calendar_connect", Mode::async, {opt_text("provider")},
         [](Ctx& c, const Args& a) { return from(connect(c, a.opt_text("provider"))); }});
}

}  // namespace tq::commands
