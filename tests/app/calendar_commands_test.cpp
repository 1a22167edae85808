// The calendar commands through the dispatcher on a test application whose services point
// at a stand-in Google, an in-memory keyring and a scripted browser.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <limits>
#include <regex>

#include "app_fixture.hpp"
#include "core/oauth_util.hpp"
#include "fakes/fake_secret.hpp"
#include "platform/paths.hpp"
#include "support/fake_google.hpp"
#include "util/fs.hpp"

namespace tq::app {
namespace {

namespace stdfs = std::filesystem;
using commands::Outcome;
using testing::Canned;
using testing::FakeGoogle;

// How the scripted browser treats a consent page. With nothing, no tab starts and the sign-in is
// left to its time-out; the other modes all end by following the redirect and differ in what
// reaches the listener before it.
enum class Browser { follow, favicon_first, idle_first, nothing };

// What the browser was shown for one request to the loopback listener; visit() stores status -1
// when no response came back.
struct Page {
  int status = 0;
  std::string body;
};

// Fixture for the sign-in flow. A test calls start() itself, so it can choose the time-out and
// prepare files first. open_url then runs visit() on a thread in tabs, and the pages it receives
// collect in pages for shown(). mu guards what those threads and open_url write. home is declared
// first and so destroyed last, after everything that uses its folder.
struct CalendarCommands : ::testing::Test {
  test::TempHome home;
  FakeGoogle g;
  std::shared_ptr<fakes::FakeSecretStore> keys = std::make_shared<fakes::FakeSecretStore>();
  std::unique_ptr<test::TestApp> t;
  Browser browser = Browser::follow;
  std::mutex mu;
  std::vector<std::thread> tabs;
  std::vector<std::string> opened;
  std::vector<Page> pages;

  void SetUp() override {
    setenv("QUENNET_GOOGLE_CLIENT_ID", "cid.apps", 1);
    // Without a secret the token request carries no client_secret field, which the exact match in
    // ConnectListAndSelect relies on.
    unsetenv("QUENNET_GOOGLE_CLIENT_SECRET");
  }
  void TearDown() override {
    // The tabs go first: they use g and pages, and destroying a joinable std::thread would
    // terminate the test program.
    for (auto& th : tabs) th.join();
    t.reset();
    unsetenv("QUENNET_GOOGLE_CLIENT_ID");
  }

  void start(int64_t sign_in_timeout_ms = 20'000) {
    // Created without the usual state, because the one managed below must use the fake keyring,
    // the fake endpoints and the scripted browser.
    t = std::make_unique<test::TestApp>(commands::build_registry(), false);
    Services s;
    s.secrets = keys;
    s.google = g.endpoints();
    s.sign_in_timeout_ms = sign_in_timeout_ms;
    s.open_url = [this](std::string_view url) -> Status {
      std::lock_guard lk(mu);
      opened.emplace_back(url);
      // The visit gets its own thread so that open_url returns at once and the command can go on
      // to wait for the redirect. The mode is copied, so a later change of browser does not affect
      // a tab already open.
      if (browser != Browser::nothing) tabs.emplace_back([this, u = std::string(url), mode = browser] { visit(u, mode); });
      return ok();
    };
    // TempHome creates only the root folder, so the data folder must be made before the database
    // is opened in it.
    ASSERT_TRUE(paths::ensure_dir(home.data()).ok());
    t->app->manage(AppState::build(db::Db::open((home.data() / "quennet.sqlite").string()).value(), s));
  }

  // What a browser does with the consent page: Google answers with a redirect to the
  // loopback listener, which the browser follows.
  void visit(const std::string& url, Browser mode) {
    // A browser sends the address as it was given; the client would re-encode its "+".
    httplib::Client google(g.base());
    google.set_url_encode(false);
    // The URL was built from g.endpoints(), so cutting off the base leaves the path and query that
    // the client wants.
    auto consent = google.Get(url.substr(g.base().size()).c_str());
    if (!consent) return;
    std::smatch m;
    const std::string location = consent->get_header_value("Location");
    // Group 1 is the listener's port and group 2 the path with its query. A redirect to anywhere
    // else ends the visit with no page stored.
    if (!std::regex_match(location, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/.*))"))) return;
    const int port = std::stoi(m[1].str());
    httplib::Client local("127.0.0.1", port);
    // Shorter than the default sign-in time-out of 20 seconds; a listener that never answers shows
    // up as a page with status -1.
    local.set_read_timeout(15, 0);
    local.set_url_encode(false);
    auto keep = [&](const httplib::Result& r) {
      std::lock_guard lk(mu);
      pages.push_back(r ? Page{r->status, r->body} : Page{-1, ""});
    };
    int idle = -1;
    if (mode == Browser::favicon_first) keep(local.Get("/favicon.ico"));
    if (mode == Browser::idle_first) {
      // A connection that never sends anything, opened before the redirect arrives.
      idle = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      (void)::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    keep(local.Get(m[2].str().c_str()));
    // Closed only after the redirect has had its answer, so the silent connection is open during
    // the whole exchange.
    if (idle >= 0) ::close(idle);
  }

  Outcome call(const std::string& name, Json args = Json::object()) { return t->call(name, std::move(args)); }
  std::vector<Page> shown() {
    // The command may answer before the tab has stored its page, so the tabs are joined before
    // pages is read. The join happens without mu, which visit() needs to store a page; holding it
    // here would deadlock. Clearing tabs keeps TearDown from joining the threads again.
    for (auto& th : tabs) th.join();
    tabs.clear();
    std::lock_guard lk(mu);
    return pages;
  }
  stdfs::path accounts_file() const { return home.data() / "calendars.json"; }
};

// Expected pages go through the same response_body as the real ones, so the tests check which
// message was chosen, not the markup around it.
std::string page(const std::string& message) { return oauth_util::response_body(message); }

// Follows one account through its life: nothing connected, a first sign-in, a selection, a second
// sign-in, an empty selection and a reload from disk.
TEST_F(CalendarCommands, ConnectListAndSelect) {
  start();
  Outcome none = call("calendar_list_accounts");
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value, Json::array());

  browser = Browser::favicon_first;
  // No provider is given here, while the second sign-in names google; both are expected to work.
  Outcome c = call("calendar_connect");
  ASSERT_TRUE(c.ok) << c.value.dump();
  const Json want = Json::parse(R"({"provider":"google","email":"ada@olvik.com","calendars":[
      {"id":"ada@olvik.com","summary":"Ada","primary":true,"selected":true},
      {"id":"team#x","summary":"team#x","primary":false,"selected":false}]})");
  EXPECT_EQ(c.value, want);
  auto seen = shown();
  // Two pages in order: the icon request must be answered without ending the wait for the
  // redirect.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].status, 404) << "the page icon asked first gets nothing";
  EXPECT_EQ(seen[0].body, page(""));
  EXPECT_EQ(seen[1].status, 200);
  EXPECT_EQ(seen[1].body, page("Quennet is connected. You can close this tab."));

  // The requests, byte for byte where nothing random is in them.
  ASSERT_EQ(opened.size(), 1u);
  // Only the port, the challenge and the state vary between runs, so only they are patterns. The
  // challenge has 43 characters because S256 gives a 32-byte digest, and 256 bits at 6 per
  // base64url character round up to 43.
  EXPECT_TRUE(std::regex_match(
      g.auth_query,
      std::regex("client_id=cid\\.apps&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A[0-9]+&response_type=code"
                 "&scope=openid\\+email\\+https%3A%2F%2Fwww\\.googleapis\\.com%2Fauth%2Fcalendar\\.calendarlist\\.readonly"
                 "\\+https%3A%2F%2Fwww\\.googleapis\\.com%2Fauth%2Fcalendar\\.events\\.readonly"
                 "&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256&state=[A-Za-z0-9_-]{22}"
                 "&access_type=offline&prompt=consent")))
      << g.auth_query;
  ASSERT_EQ(g.token_bodies.size(), 1u);
  // 4%2F0A+code is the form encoding of "4/0A code", so the match also shows that the code from
  // the redirect was decoded and then encoded once. The verifier sent here is the counterpart of
  // the challenge above.
  EXPECT_TRUE(std::regex_match(g.token_bodies[0],
                               std::regex("grant_type=authorization_code&code=4%2F0A\\+code&redirect_uri=http%3A%2F%2F"
                                          "127\\.0\\.0\\.1%3A[0-9]+&client_id=cid\\.apps&code_verifier=[A-Za-z0-9_-]{43}")))
      << g.token_bodies[0];
  const std::vector<std::string> bearers = g.bearers();
  EXPECT_EQ(bearers[bearers.size() - 2], "Bearer at-1") << "userinfo";
  EXPECT_EQ(bearers.back(), "Bearer at-1") << "calendar list";
  // The refresh token is kept in the keyring under provider and e-mail. The exact comparison of
  // the accounts file below shows that no token is written there.
  EXPECT_EQ(keys->get("google:ada@olvik.com"), "rt-1");

  Outcome listed = call("calendar_list_accounts");
  EXPECT_EQ(listed.value, Json::array({want}));
  EXPECT_EQ(fs::read_file(accounts_file()).value(), json::dump(Json::array({want}), 2));

  Outcome sel = call("calendar_set_selected", Json{{"calendarIds", {"team#x"}}});
  ASSERT_TRUE(sel.ok);
  EXPECT_EQ(sel.value, nullptr);

  // Connecting again keeps what was selected, and replaces the stored refresh token.
  browser = Browser::follow;
  {
    // The fake answers from another thread, so its answers are changed under its lock.
    auto lk = g.lock();
    g.exchange_answer.body = R"({"access_token":"at-1","refresh_token":"rt-2"})";
  }
  Outcome again = call("calendar_connect", Json{{"provider", "google"}});
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(again.value, want) << "the answer is the account as Google listed it";
  EXPECT_EQ(keys->get("google:ada@olvik.com"), "rt-2");
  const Json kept = call("calendar_list_accounts").value;
  ASSERT_EQ(kept.size(), 1u);
  // The selection sent before named only team#x, yet both are expected now: the fresh listing
  // marks the primary calendar and the earlier choice adds the other one.
  EXPECT_EQ(kept[0]["calendars"][0]["selected"], true);
  EXPECT_EQ(kept[0]["calendars"][1]["selected"], true) << "selected before, selected again";

  // The list sent is the whole selection, so an empty one deselects everything, the primary
  // calendar included.
  ASSERT_TRUE(call("calendar_set_selected", Json{{"calendarIds", Json::array()}}).ok);
  for (const auto& cal : call("calendar_list_accounts").value[0]["calendars"]) EXPECT_EQ(cal["selected"], false);
  EXPECT_FALSE(call("calendar_set_selected", Json{{"calendarIds", "team#x"}}).ok) << "not an array";

  // The next launch's state reads the accounts back from the data folder.
  Services s;
  // The second state gets a database of its own but shares the data folder, so the account it
  // finds can only come from the accounts file.
  s.secrets = keys;
  AppState next = AppState::build(db::Db::open((home.data() / "q2.sqlite").string()).value(), s);
  EXPECT_EQ(next.calendar.lock()->accounts().size(), 1u);
}

// Runs each way a sign-in can fail against one running application and checks the answer, the
// browser page and that neither the keyring nor the accounts file was touched.
TEST_F(CalendarCommands, FailedSignInsStoreNothing) {
  start();
  struct Case {
    const char* what;
    Json args;
    // Changes the fake's answers after the loop has reset them to a working sign-in.
    std::function<void(FakeGoogle&)> set;
    std::string error;
    std::optional<Page> page;  // what the browser showed for the redirect
  };
  const Page mismatch{400, page("Authorization failed: state mismatch. You can close this tab.")};
  const Page denied{400, page("Authorization failed: access_denied. You can close this tab.")};
  // Shown even when a later step fails: the browser gets its answer for a good redirect whatever
  // the token exchange or the requests after it bring.
  const Page connected{200, page("Quennet is connected. You can close this tab.")};
  // The rows follow the order of the flow, from the provider check to the calendar list. Where an
  // error is wrapped, the expected text is the outermost phrase alone, as with "parse userinfo".
  const Case cases[] = {
      {"provider in another case", Json{{"provider", "Google"}}, [](FakeGoogle&) {},
       "provider 'Google' not supported yet (Google only)", std::nullopt},
      {"consent refused", Json::object(), [](FakeGoogle& f) { f.auth_mode = FakeGoogle::Auth::error; },
       "authorization denied: access_denied", denied},
      {"error beside a code", Json::object(), [](FakeGoogle& f) { f.auth_mode = FakeGoogle::Auth::error_and_code; },
       "authorization denied: access_denied", denied},
      {"wrong state", Json::object(), [](FakeGoogle& f) { f.auth_mode = FakeGoogle::Auth::wrong_state; },
       "OAuth state mismatch (possible CSRF)", mismatch},
      {"no state", Json::object(), [](FakeGoogle& f) { f.auth_mode = FakeGoogle::Auth::no_state; },
       "OAuth state mismatch (possible CSRF)", mismatch},
      {"code exchange refused", Json::object(),
       [](FakeGoogle& f) { f.exchange_answer = {400, R"({"error":"invalid_grant","error_description":"Bad Request"})"}; },
       "token endpoint error: invalid_grant Bad Request", connected},
      {"no refresh token", Json::object(), [](FakeGoogle& f) { f.exchange_answer = {200, R"({"access_token":"at-1"})"}; },
       "provider returned no refresh token", connected},
      {"no e-mail", Json::object(), [](FakeGoogle& f) { f.userinfo = {200, R"({"sub":"1"})"}; }, "no email in userinfo",
       connected},
      {"userinfo not json", Json::object(), [](FakeGoogle& f) { f.userinfo = {200, "nope"}; }, "parse userinfo", connected},
      {"calendar list refused", Json::object(),
       [](FakeGoogle& f) { f.calendar_list = {403, R"({"error":{"code":403,"message":"insufficient scope"}})"}; },
       "calendarList request", connected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeGoogle& fg = g;
    {
      // Every answer starts out good, so a case fails only through the one thing it changes, not
      // through what the case before it left behind.
      auto lk = fg.lock();
      fg.auth_mode = FakeGoogle::Auth::code;
      fg.exchange_answer = {200, R"({"access_token":"at-1","refresh_token":"rt-1"})"};
      fg.userinfo = {200, R"({"email":"ada@olvik.com"})"};
      fg.calendar_list = {200, R"({"items":[]})"};
      c.set(fg);
    }
    // No lock is needed: shown() joined the previous case's tabs. Clearing the fake's records
    // makes the request checks below count this case alone.
    pages.clear();
    opened.clear();
    g.clear();
    Outcome o = call("calendar_connect", c.args);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.value, c.error);
    auto seen = shown();
    if (!c.page) {
      EXPECT_TRUE(opened.empty()) << "no browser opens";
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].status, c.page->status);
      EXPECT_EQ(seen[0].body, c.page->body);
    }
    // A refused consent or a wrong state must stop the flow before the code is sent anywhere.
    if (c.page && c.page->status != 200) {
      EXPECT_TRUE(g.token_bodies.empty()) << "no code exchange";
    }
    // Holds also for the cases where a refresh token was already received, such as a refused
    // calendar list: storing waits until every step has succeeded.
    EXPECT_EQ(keys->size(), 0u);
    EXPECT_FALSE(stdfs::exists(accounts_file()));
    EXPECT_EQ(call("calendar_list_accounts").value, Json::array());
  }

  // The application is already running, so this shows that the client ID is looked up at each
  // sign-in and not once at start.
  unsetenv("QUENNET_GOOGLE_CLIENT_ID");
  Outcome o = call("calendar_connect");
  EXPECT_EQ(o.value, "Google client ID not configured. Set QUENNET_GOOGLE_CLIENT_ID (and QUENNET_GOOGLE_CLIENT_SECRET) "
                     "or create " + (home.root / "config" / "com.tarnquill.app" / "oauth.json").string() +
                     ". See docs/CALENDAR_SETUP.md.");
}

TEST_F(CalendarCommands, AnIdleConnectionDoesNotHoldTheWaitAndNoItemsMeansNoCalendars) {
  start();
  browser = Browser::idle_first;
  {
    auto lk = g.lock();
    // The answer has no items key at all. That must read as an empty list, with the account still
    // stored, and not as a parse failure.
    g.calendar_list = {200, R"({"kind":"calendar#calendarList"})"};
  }
  Outcome c = call("calendar_connect");
  ASSERT_TRUE(c.ok) << c.value.dump();
  EXPECT_EQ(c.value["calendars"], Json::array());
  EXPECT_EQ(call("calendar_list_accounts").value.size(), 1u);
}

TEST_F(CalendarCommands, NoRedirectTimesOutAndReleasesThePort) {
  // One second keeps the test short, since it has to wait the time-out out.
  start(1'000);
  browser = Browser::nothing;
  Outcome o = call("calendar_connect");
  EXPECT_EQ(o.value, "timed out waiting for authorization");
  ASSERT_EQ(opened.size(), 1u);
  std::smatch m;
  // The listener picks its own port, so the test learns it from the redirect_uri in the address
  // the browser was given.
  ASSERT_TRUE(std::regex_search(opened[0], m, std::regex("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)")));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(m[1].str())));
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the listener is closed";
  ::close(fd);
  EXPECT_EQ(keys->size(), 0u);
}

// Runs one auto-record pass with the dependencies the application itself supplies, from the
// settings file and the calendar request to the event sent out.
TEST_F(CalendarCommands, AutoRecordOverTheApplicationsPorts) {
  start();
  // Signing in first gives the pass an account whose primary calendar is selected.
  ASSERT_TRUE(call("calendar_connect").ok);
  ASSERT_TRUE(fs::write_file_atomic(home.data() / "settings.json", R"({"autoRecordEnabled":true})").ok());
  const int64_t now = tq::now_ms();
  {
    auto lk = g.lock();
    // The meeting starts in 30 seconds and ends in 30 minutes, with a second attendee and a
    // meeting link. Doubled braces are literal in the format string; only the two single pairs
    // take the times.
    g.events["ada@olvik.com"] = {
        200, fmt::format(R"({{"items":[{{"id":"m1","summary":"Standup","start":{{"dateTime":"{}"}},"end":{{"dateTime":"{}"}},)"
                         R"("attendees":[{{"email":"ada@olvik.com"}},{{"email":"bo@y.io"}}],"hangoutLink":"https://meet.google.com/x"}}]}})",
                         calendar::rfc3339_utc(now + 30'000), calendar::rfc3339_utc(now + 1'800'000))};
  }
  std::vector<std::pair<std::string, Json>> heard;
  std::mutex heard_mu;
  t->app->events().subscribe([&](const std::string& name, const Json& payload) {
    // The lock covers a handler that is called from a thread other than the test's.
    std::lock_guard lk(heard_mu);
    heard.emplace_back(name, payload);
  });
  // The test application has no window, which leads the pass to the headless trigger checked in
  // the log below.
  auto_record::Deps deps = auto_record_deps(*t->app, t->app->state());
  EXPECT_FALSE(deps.window_in_front()) << "no window";
  EXPECT_FALSE(deps.capture_running());
  auto_record::Triggered triggered;
  ::testing::internal::CaptureStderr();
  auto got = auto_record::run_pass(system_clock(), deps, triggered);
  const std::string logs = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << logs;
  EXPECT_EQ(got->id, "m1");
  EXPECT_NE(logs.find("[auto-record] headless trigger for 'Standup' (start in "), std::string::npos) << logs;
  std::lock_guard lk(heard_mu);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].first, "calendar://auto-record");
  EXPECT_EQ(heard[0].second["calendar_id"], "ada@olvik.com");
  EXPECT_EQ(heard[0].second["platform"], "meet");
}

// ---- upcoming events and disconnecting ----

const char* kTwoAccounts = R"([
  {"provider":"google","email":"ada@olvik.com","calendars":[
    {"id":"ada@olvik.com","summary":"Ada","primary":true,"selected":true},
    {"id":"team#x","summary":"Team","primary":false,"selected":true},
    {"id":"off","summary":"Off","primary":false,"selected":false}]},
  {"provider":"google","email":"bo@olvik.com","calendars":[
    {"id":"bo-cal","summary":"Bo","primary":true,"selected":true}]}])";

// Builds an events answer from pairs of id and start time; the id doubles as the title and each
// event lasts 30 minutes.
std::string events_body(const std::vector<std::pair<std::string, int64_t>>& starts) {
  Json items = Json::array();
  for (const auto& [id, start] : starts)
    items.push_back({{"id", id},
                     {"summary", id},
                     {"start", {{"dateTime", calendar::rfc3339_utc(start)}}},
                     {"end", {{"dateTime", calendar::rfc3339_utc(start + 1'800'000)}}}});
  return json::dump(Json{{"items", items}});
}

// The span of the last events request: timeMax - timeMin in minutes.
int64_t asked_minutes(const std::vector<std::string>& targets) {
  // Searched from the newest request back, so the answer belongs to the latest call. With several
  // calendars asked, the last one stands for all.
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    std::smatch m;
    if (!std::regex_search(*it, m, std::regex("/events\\?timeMin=([^&]+)&timeMax=([^&]+)"))) continue;
    // RFC 3339 times contain colons, which arrive as %3A and must be restored before parsing.
    auto decode = [](std::string v) { return std::regex_replace(v, std::regex("%3A"), ":"); };
    auto from = calendar::parse_rfc3339_ms(decode(m[1].str()));
    auto to = calendar::parse_rfc3339_ms(decode(m[2].str()));
    return from && to ? (*to - *from) / 60'000 : -1;
  }
  return -1;
}

// Starts from two accounts already on disk instead of signing in. Files, tokens and event answers
// are in place before start(), because the state reads the accounts when it is built.
struct ConnectedCalendars : CalendarCommands {
  int64_t now = tq::now_ms();
  void SetUp() override {
    CalendarCommands::SetUp();
    stdfs::create_directories(home.data());
    ASSERT_TRUE(fs::write_file_atomic(accounts_file(), kTwoAccounts).ok());
    keys->put("google:ada@olvik.com", "rt-ada");
    keys->put("google:bo@olvik.com", "rt-bo");
    // Ten minutes ahead, and twenty for a-late, so both fall inside the default window of 60
    // minutes.
    const int64_t at = now + 600'000;
    g.events["ada@olvik.com"] = {200, events_body({{"a-early", at}, {"a-late", at + 600'000}})};
    g.events["team#x"] = {200, events_body({{"t-same", at}})};
    // The deselected calendar has an event too, so a missing "never" in the result shows that the
    // selection was applied.
    g.events["off"] = {200, events_body({{"never", at}})};
    // One selected calendar fails, to show that the others are still delivered.
    g.events["bo-cal"] = {404, R"({"error":{"code":404,"message":"Not Found"}})"};
    start();
  }
  std::vector<std::string> ids(const Json& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["id"]);
    return out;
  }
};

TEST_F(ConnectedCalendars, UpcomingMergesTheSelectedCalendarsInAStableOrder) {
  Outcome o = call("calendar_upcoming");
  ASSERT_TRUE(o.ok) << o.value.dump();
  // a-early and t-same start at the same moment, so only the order in the accounts file separates
  // them; a-late comes ten minutes later although its calendar was listed first.
  EXPECT_EQ(ids(o.value), (std::vector<std::string>{"a-early", "t-same", "a-late"}))
      << "equal starts keep the account and calendar order; the failing calendar is left out";
  EXPECT_EQ(o.value[1]["account_email"], "ada@olvik.com");
  EXPECT_EQ(o.value[1]["calendar_id"], "team#x");
  EXPECT_EQ(asked_minutes(g.targets()), 60) << "the default window";

  // An explicit null counts as no value and gives the default window.
  ASSERT_TRUE(call("calendar_upcoming", Json{{"withinMinutes", nullptr}}).ok);
  EXPECT_EQ(asked_minutes(g.targets()), 60);
  ASSERT_TRUE(call("calendar_upcoming", Json{{"withinMinutes", 1440}}).ok);
  EXPECT_EQ(asked_minutes(g.targets()), 1440);

  g.clear();
  // The third value is 5,259,600,000 minutes, which fits easily in int64_t; the accepted range is
  // narrower than the type.
  for (int64_t huge : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), int64_t{10'000} * 525'960}) {
    Outcome big = call("calendar_upcoming", Json{{"withinMinutes", huge}});
    ASSERT_FALSE(big.ok) << huge;
    EXPECT_EQ(big.value.get<std::string>().rfind(fmt::format("withinMinutes {} is out of range", huge), 0), 0u)
        << big.value;
  }
  EXPECT_TRUE(g.targets().empty()) << "nothing was asked";
}

TEST_F(ConnectedCalendars, DisconnectRemovesTheAccountUnlessTheKeyringFails) {
  // With the keyring refusing the removal, the account must stay listed, or its token would be
  // left behind with no record pointing to it.
  keys->fail(fakes::FakeSecretStore::Fail::remove);
  Outcome locked = call("calendar_disconnect", Json{{"provider", "google"}, {"email", "ada@olvik.com"}});
  EXPECT_FALSE(locked.ok);
  EXPECT_EQ(locked.value, "keychain delete: keyring is locked");
  EXPECT_EQ(call("calendar_list_accounts").value.size(), 2u) << "still connected";
  keys->fail(fakes::FakeSecretStore::Fail::none);

  const std::string before = fs::read_file(accounts_file()).value();
  Outcome unknown = call("calendar_disconnect", Json{{"provider", "google"}, {"email", "cy@olvik.com"}});
  ASSERT_TRUE(unknown.ok) << unknown.value.dump();
  // Compared as parsed JSON, because the layout may change if the file is written again; the
  // starting text was laid out by hand.
  EXPECT_EQ(json::parse_strict(fs::read_file(accounts_file()).value()).value(), json::parse_strict(before).value());

  // The keyring item is already gone: the record goes anyway.
  ASSERT_EQ(keys->remove("google:bo@olvik.com").value(), true);
  Outcome gone = call("calendar_disconnect", Json{{"provider", "google"}, {"email", "bo@olvik.com"}});
  ASSERT_TRUE(gone.ok) << gone.value.dump();
  EXPECT_TRUE(gone.value.is_null());
  const Json left = call("calendar_list_accounts").value;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["email"], "ada@olvik.com");
  // Checked on disk as well as through the command, so the removal also holds for the next launch.
  EXPECT_EQ(json::parse_strict(fs::read_file(accounts_file()).value()).value().size(), 1u);
}

TEST_F(CalendarCommands, UpcomingWithoutAccountOrClient) {
  start();
  Outcome none = call("calendar_upcoming");
  ASSERT_TRUE(none.ok) << none.value.dump();
  EXPECT_EQ(none.value, Json::array());
  // With no account there is nothing to ask for, yet a missing client ID still fails the command:
  // the configuration is checked before the accounts matter.
  unsetenv("QUENNET_GOOGLE_CLIENT_ID");
  Outcome no_client = call("calendar_upcoming");
  EXPECT_FALSE(no_client.ok);
  EXPECT_EQ(no_client.value.get<std::string>().rfind("Google client ID not configured.", 0), 0u) << no_client.value;
}

}  // namespace
}  // namespace tq::app
