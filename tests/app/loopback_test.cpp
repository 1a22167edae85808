// The loopback transport: the envelope, the event stream, front-end events, and who may
// talk to it (token, Host, interface).
#include "app/loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <future>

#include "app_fixture.hpp"

namespace tq::app {
namespace {

using commands::Args;
using commands::Ctx;
using commands::Mode;
using commands::Outcome;

commands::Registry test_registry() {
  commands::Registry r;
  r.add({"echo", Mode::sync, {commands::any("v")}, [](Ctx&, const Args& a) { return Outcome::resolve(a.json("v")); }});
  r.add({"fail_async", Mode::async, {}, [](Ctx&, const Args&) {
           return commands::from(Result<Json>(make_error("disk full").context("save meeting")));
         }});
  r.add({"fail_object", Mode::async, {}, [](Ctx&, const Args&) {
           return Outcome::reject(Json{{"code", "busy"}, {"message", "recording"}});
         }});
  r.add({"shout", Mode::async, {commands::text("name")}, [](Ctx& c, const Args& a) {
           c.app.events().emit(a.text("name"), Json{{"n", 1}});
           return Outcome::resolve(nullptr);
         }});
  return r;
}

struct Served {
  test::TempHome home;
  test::TestApp t{test_registry()};
  LoopbackServer server{*t.app};
  Served() { EXPECT_TRUE(server.start(0).ok()); }
  httplib::Client client() { return httplib::Client("127.0.0.1", server.port()); }
  httplib::Headers auth() { return {{"X-IPC-Token", server.token()}}; }
};

Json body_of(const httplib::Result& r) { return Json::parse(r->body); }

TEST(Loopback, EnvelopesForValuesErrorsAndUnknownCommands) {
  Served s;
  auto c = s.client();
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"/ipc/echo", R"({"v":{"a":[1,2]}})", 200, R"({"ok":true,"value":{"a":[1,2]}})"},
      {"/ipc/echo", R"({"v":null})", 200, R"({"ok":true,"value":null})"},
      {"/ipc/echo", "{}", 200, R"({"ok":false,"error":"invalid args `v` for command `echo`: missing required key `v`"})"},
      {"/ipc/fail_async", "{}", 200, R"({"ok":false,"error":"save meeting"})"},
      {"/ipc/fail_object", "", 200, R"({"ok":false,"error":{"code":"busy","message":"recording"}})"},
      {"/ipc/Echo", "{}", 404, nullptr},
      {"/ipc/echo", R"({"v":1,"v":2})", 400, nullptr},
  };
  for (const Case& k : cases) {
    auto r = c.Post(k.path, s.auth(), k.body, "application/json");
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path << " " << k.body;
    if (k.answer) {
      EXPECT_EQ(body_of(r), Json::parse(k.answer)) << k.path << " " << k.body;
    }
  }
}

TEST(Loopback, TokenAndHostAreChecked) {
  Served s;
  auto c = s.client();
  const std::string port = std::to_string(s.server.port());
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no token", {}, 401},
      // Another first character: a fixed "x" would equal one token in 64.
      {"wrong token", {{"X-IPC-Token", (s.server.token()[0] == 'x' ? "y" : "x") + s.server.token().substr(1)}}, 401},
      {"token prefix", {{"X-IPC-Token", s.server.token().substr(0, 10)}}, 401},
      {"foreign host", {{"X-IPC-Token", s.server.token()}, {"Host", "evil.example:" + port}}, 403},
      {"right name, wrong port", {{"X-IPC-Token", s.server.token()}, {"Host", "127.0.0.1:1"}}, 403},
      {"localhost", {{"X-IPC-Token", s.server.token()}, {"Host", "localhost:" + port}}, 200},
      {"good", {{"X-IPC-Token", s.server.token()}}, 200},
  };
  for (const Case& k : cases) {
    auto r = c.Post("/ipc/echo", k.headers, R"({"v":1})", "application/json");
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what;
  }
  EXPECT_EQ(c.Get("/events?token=wrong")->status, 401);
  EXPECT_EQ(c.Post("/emit/x", "null", "application/json")->status, 401);
  EXPECT_EQ(c.Get("/", {{"Host", "evil.example:" + port}})->status, 403);
}

TEST(Loopback, ListensOnLoopbackOnly) {
  // Read the listening socket's own address from the kernel's table instead of knocking on
  // another interface: no traffic leaves loopback, and nothing can hang on a silent address.
  Served s;
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", s.server.port());
  auto listeners = [&](const char* table) {
    std::vector<std::string> locals;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == port_hex)
        locals.push_back(local.substr(0, colon));
    }
    return locals;
  };
  EXPECT_EQ(listeners("/proc/self/net/tcp"), std::vector<std::string>{"0100007F"});
  EXPECT_TRUE(listeners("/proc/self/net/tcp6").empty());
}

TEST(Loopback, ServesTheFrontEndWithAPolicy) {
  Served s;
  auto c = s.client();
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("<title>Tarnquill</title>"), std::string::npos);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  auto js = c.Get("/tq-bridge.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(c.Get("/no-such-file.js")->status, 404);
}

TEST(Loopback, EventsStreamAndFrontEndEvents) {
  Served s;
  std::promise<Json> keep;
  std::atomic<bool> once{false};
  s.t.app->frontend().listen("audio://watchdog-keep", [&](const Json& p) {
    if (!once.exchange(true)) keep.set_value(p);
  });
  std::promise<std::string> got;
  std::atomic<bool> got_once{false};
  std::atomic<bool> open{false};
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", s.server.port());
    std::string buf;
    c.Get(("/events?token=" + s.server.token()).c_str(), {{"Accept-Encoding", "gzip, br"}},
          [&](const char* d, size_t n) {
            buf.append(d, n);
            open = true;
            if (auto at = buf.find("data: "); at != std::string::npos) {
              auto end = buf.find("\n\n", at);
              if (end != std::string::npos) {
                if (!got_once.exchange(true)) got.set_value(buf.substr(at + 6, end - at - 6));
                return false;
              }
            }
            return true;
          });
  });
  while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto c = s.client();
  ASSERT_EQ(c.Post("/ipc/shout", s.auth(), R"({"name":"transcript://partial"})", "application/json")->status, 200);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(Json::parse(f.get()), Json::parse(R"({"event":"transcript://partial","payload":{"n":1}})"));
  reader.join();

  auto r = c.Post("/emit/audio%3A%2F%2Fwatchdog-keep", s.auth(), R"({"why":"user"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto kf = keep.get_future();
  ASSERT_EQ(kf.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(kf.get(), (Json{{"why", "user"}}));
}

// A posted front-end event also reaches the pages, whose views may listen to it as well.
TEST(Loopback, PostedFrontEndEventReachesTheEventStream) {
  Served s;
  std::promise<std::string> got;
  std::atomic<bool> got_once{false};
  std::atomic<bool> open{false};
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", s.server.port());
    std::string buf;
    c.Get(("/events?token=" + s.server.token()).c_str(), [&](const char* d, size_t n) {
      buf.append(d, n);
      open = true;
      if (auto at = buf.find("data: "); at != std::string::npos) {
        if (auto end = buf.find("\n\n", at); end != std::string::npos) {
          if (!got_once.exchange(true)) got.set_value(buf.substr(at + 6, end - at - 6));
          return false;
        }
      }
      return true;
    });
  });
  while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto c = s.client();
  ASSERT_EQ(c.Post("/emit/audio%3A%2F%2Fsysaudio-retry", s.auth(), "", "application/json")->status, 200);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(Json::parse(f.get()), Json::parse(R"({"event":"audio://sysaudio-retry","payload":null})"));
  reader.join();
}

TEST(Loopback, ConstantTimeCompare) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("", "a"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace tq::app
