/*
 * Runs an HTTP server on its own thread and answers its routes from fields a test can change. A
 * sign-in has to go in order: the authorization handler stores the request's challenge and
 * redirects back as auth_mode says, then the token handler accepts an exchange only if it fits
 * that challenge and code. One mutex guards the answers, the records and the challenge, for
 * handlers and accessors alike.
 */
#pragma once
// A stand-in for Google's sign-in, token, userinfo and Calendar endpoints on 127.0.0.1,
// with canned answers per route and a record of every request it saw. The token endpoint
// checks the code exchange the way Google does: the form's fields in their order and the
// verifier against the challenge of the authorization request.
#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "awareness/calendar.hpp"
#include "util/random.hpp"

namespace tq::testing {

struct Canned {
  int status = 200;
  std::string body;
  int delay_ms = 0;  // the answer waits this long
};

class FakeGoogle {
 public:
  enum class Auth { code, error, wrong_state, no_state, error_and_code };

  FakeGoogle() {
    svr_.Get("/o/oauth2/v2/auth", [this](const httplib::Request& req, httplib::Response& res) {
      // note() takes mu_ itself and the mutex is not recursive, so it has to run before the guard
      // below.
      note(req);
      std::lock_guard lk(mu_);
      // Without a '?', find gives npos, npos + 1 wraps to 0, and the whole target is kept.
      auth_query = req.target.substr(req.target.find('?') + 1);
      challenge_ = req.get_param_value("code_challenge");
      const std::string redirect = req.get_param_value("redirect_uri");
      const std::string state = req.get_param_value("state");
      std::string q;
      switch (auth_mode) {
        case Auth::code: q = "code=" + enc(code) + "&state=" + enc(state); break;
        case Auth::error: q = "error=access_denied&state=" + enc(state); break;
        case Auth::wrong_state: q = "code=" + enc(code) + "&state=forged"; break;
        case Auth::no_state: q = "code=" + enc(code); break;
        case Auth::error_and_code: q = "code=" + enc(code) + "&error=access_denied&state=" + enc(state); break;
      }
      res.set_redirect(redirect + "/?" + q);
    });
    svr_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      std::lock_guard lk(mu_);
      token_bodies.push_back(req.body);
      // Only the first form field decides; any other body, even one with the same fields
      // reordered, gets the refresh answer.
      const bool exchange = req.body.rfind("grant_type=authorization_code&", 0) == 0;
      Canned c = exchange ? exchange_answer : refresh_answer;
      // Replaces the whole canned answer, so a delay set on exchange_answer does not apply to a
      // rejected exchange.
      if (exchange && !exchange_well_formed(req)) c = {400, R"({"error":"invalid_grant","error_description":"bad exchange"})"};
      // A delay here is slept with mu_ held, so other requests and the accessors wait too; the
      // userinfo and calendar list routes copy their answer first and sleep unlocked.
      answer(res, c);
    });
    svr_.Get("/v1/userinfo", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      answer(res, get(userinfo));
    });
    svr_.Get("/calendar/v3/users/me/calendarList", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      answer(res, get(calendar_list));
    });
    // The pattern must match the whole decoded path, so single-event requests fall through to the
    // route below.
    svr_.Get(R"(/calendar/v3/calendars/([^/]+)/events)", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      std::lock_guard lk(mu_);
      // An unknown calendar is an empty list, not an error, whereas the single-event route answers
      // 404.
      auto it = events.find(req.matches[1].str());
      answer(res, it == events.end() ? Canned{200, R"({"items":[]})"} : it->second);
    });
    svr_.Get(R"(/calendar/v3/calendars/([^/]+)/events/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      std::lock_guard lk(mu_);
      // Looked up by calendar alone; the event id in the path is ignored.
      auto it = single.find(req.matches[1].str());
      answer(res, it == single.end() ? Canned{404, R"({"error":{"code":404}})"} : it->second);
    });
    // Binding before the thread starts makes port_ final before base() can be called.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The handlers capture this, so the thread must have ended before any member is destroyed.
  ~FakeGoogle() {
    svr_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  calendar::GoogleEndpoints endpoints() const { return {base(), base(), base(), base()}; }
  calendar::OAuthProvider provider(std::optional<std::string> secret = std::nullopt) const {
    auto p = calendar::google_provider_from(
        [&](const std::string& n) -> std::optional<std::string> {
          if (n == calendar::kClientIdVar) return "cid.apps";
          if (n == calendar::kClientSecretVar) return secret;
          return std::nullopt;
        },
        std::filesystem::path("/nonexistent"), endpoints());
    return p.value();
  }

  // Returns a copy, usable while the server runs. Calling this, bearers() or clear() while holding
  // lock() would deadlock.
  std::vector<std::string> targets() const {
    std::lock_guard lk(mu_);
    return targets_;
  }
  std::vector<std::string> bearers() const {
    std::lock_guard lk(mu_);
    return bearers_;
  }
  // Canned answers, auth_query and the stored challenge stay, so a sign-in already under way can
  // still finish.
  void clear() {
    std::lock_guard lk(mu_);
    targets_.clear();
    bearers_.clear();
    token_bodies.clear();
  }

  // Set before requests arrive, or under lock() while the server runs.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  Auth auth_mode = Auth::code;
  // The slash and blank are form-encoded in the redirect and must decode to this same text in the
  // exchange.
  std::string code = "4/0A code";
  Canned exchange_answer{200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3599})"};
  Canned refresh_answer{200, R"({"access_token":"at-2","expires_in":3600})"};
  Canned userinfo{200, R"({"email":"ada@olvik.com","sub":"1"})"};
  Canned calendar_list{200, R"({"items":[{"id":"ada@olvik.com","summary":"Ada","primary":true},{"id":"team#x"}]})"};
  std::map<std::string, Canned> events;  // by decoded calendar id
  std::map<std::string, Canned> single;  // by decoded calendar id
  std::vector<std::string> token_bodies;
  std::string auth_query;

 private:
  static std::string enc(const std::string& s) { return calendar::form_encode(s); }

  Canned get(const Canned& c) {
    std::lock_guard lk(mu_);
    return c;
  }
  static void answer(httplib::Response& res, const Canned& c) {
    if (c.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
    res.status = c.status;
    res.set_content(c.body, "application/json");
  }
  // Both lists grow together under one lock, so equal indexes mean the same request; one without
  // the header adds an empty string.
  void note(const httplib::Request& req) {
    std::lock_guard lk(mu_);
    targets_.push_back(req.method + " " + req.target);
    bearers_.push_back(req.get_header_value("Authorization"));
  }

  // grant_type, code, redirect_uri, client_id, code_verifier[, client_secret], with
  // base64url(SHA-256(verifier)) equal to the challenge.
  bool exchange_well_formed(const httplib::Request& req) const {
    // The caller holds mu_, which guards challenge_ and code.
    std::vector<std::string> keys;
    std::string verifier;
    std::string_view rest(req.body);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      std::string key(pair.substr(0, pair.find('=')));
      keys.push_back(key);
      // Taken as sent, without percent-decoding, so the hash covers the raw characters.
      if (key == "code_verifier") verifier = std::string(pair.substr(pair.find('=') + 1));
    }
    std::vector<std::string> want = {"grant_type", "code", "redirect_uri", "client_id", "code_verifier"};
    // Six keys pass only with client_secret last; any count other than five or six fails the
    // comparison.
    if (keys.size() == 6) want.push_back("client_secret");
    if (keys != want) return false;
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return base64::encode_url(d, sizeof d) == challenge_ && req.get_param_value("code") == code;
  }

  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_, bearers_;
  std::string challenge_;
};

}  // namespace tq::testing
