// The loopback transport: the envelope, the event stream, front-end events, and who may
// talk to it (token, Host, interface).
#include "app/loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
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

// Small commands that each drive one kind of outcome through the transport: a value, an error
// text, an error object, and an event sent while the command runs.
commands::Registry test_registry() {
  commands::Registry r;
  r.add({"echo", Mode::sync, {commands::any("v")}, [](Ctx&, const Args& a) { return Outcome::resolve(a.json("v")); }});
  r.add({"fail_async", Mode::async, {}, [](Ctx&, const Args&) {
           // Two messages are stacked here, and only the outer one, "save meeting", is expected in
           // the envelope; the inner "disk full" does not reach the caller.
           return commands::from(Result<Json>(make_error("disk full").context("save meeting")));
         }});
  r.add({"fail_object", Mode::async, {}, [](Ctx&, const Args&) {
           return Outcome::reject(Json{{"code", "busy"}, {"message", "recording"}});
         }});
  r.add({"shout", Mode::async, {commands::text("name")}, [](Ctx& c, const Args& a) {
           // The event name comes from the arguments, so a test can choose what appears on the
           // stream.
           c.app.events().emit(a.text("name"), Json{{"n", 1}});
           return Outcome::resolve(nullptr);
         }});
  return r;
}

struct Served {
  test::TempHome home;
  test::TestApp t{test_registry()};
  // Declared after t because it is built on t's app: it is constructed later and destroyed
  // earlier, so the app is there for as long as the server is.
  LoopbackServer server;
  // Port 0 lets the kernel pick a free port, so tests can run side by side; the port actually in
  // use must be read from server.port().
  explicit Served(LoopbackLimits limits = {}) : server(*t.app, limits) { EXPECT_TRUE(server.start(0).ok()); }
  httplib::Client client() { return httplib::Client("127.0.0.1", server.port()); }
  httplib::Headers auth() { return {{"X-IPC-Token", server.token()}}; }
};

Json body_of(const httplib::Result& r) { return Json::parse(r->body); }

// A raw client socket, for what a well-behaved client library would not send.
int connect_raw(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // From here on the caller owns the descriptor and has to close it.
  return fd;
}

// send may take only part of the data, so the loop goes on from off. An error ends it quietly,
// because the server may refuse a request and close while the client is still sending.
// MSG_NOSIGNAL turns that case into an error return; otherwise SIGPIPE would end the whole test
// program.
void send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// What the server sends until it closes the connection or `wait_ms` pass; `closed` tells which.
std::string read_until_closed(int fd, int wait_ms, bool* closed = nullptr) {
  std::string got;
  if (closed) *closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The limit applies to each wait and not to the whole read, so data that keeps arriving starts
    // it afresh. On a timeout, closed stays false.
    if (::poll(&p, 1, wait_ms) <= 0) return got;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 is an orderly close and a negative result an error such as a reset; both count as closed.
    if (n <= 0) {
      if (closed) *closed = true;
      return got;
    }
    got.append(buf, static_cast<size_t>(n));
  }
}

// Objects nested `levels` deep.
std::string nested(int levels) {
  // For example, nested(2) gives {"v":{"v":1}}.
  std::string s;
  for (int i = 0; i < levels; ++i) s += "{\"v\":";
  s += "1";
  s.append(static_cast<size_t>(levels), '}');
  return s;
}

TEST(Loopback, EnvelopesForValuesErrorsAndUnknownCommands) {
  Served s;
  // Far beyond the limit of 256 levels: a parser that recursed into all of them could run out of
  // stack, so the limit has to stop it early. The string is kept in a variable because the table
  // below holds only a pointer to its characters.
  const std::string deep = nested(100'000);
  auto c = s.client();
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* answer;
  };
  // A command that ran and failed, or was given bad arguments, still answers 200 and reports the
  // failure in the envelope. Other statuses mean that no command was run: an unknown name, where
  // case matters, a repeated key, or nesting that is too deep. An empty body is accepted for a
  // command without arguments.
  const Case cases[] = {
      {"/ipc/echo", R"({"v":{"a":[1,2]}})", 200, R"({"ok":true,"value":{"a":[1,2]}})"},
      {"/ipc/echo", R"({"v":null})", 200, R"({"ok":true,"value":null})"},
      {"/ipc/echo", "{}", 200, R"({"ok":false,"error":"invalid args `v` for command `echo`: missing required key `v`"})"},
      {"/ipc/fail_async", "{}", 200, R"({"ok":false,"error":"save meeting"})"},
      {"/ipc/fail_object", "", 200, R"({"ok":false,"error":{"code":"busy","message":"recording"}})"},
      {"/ipc/Echo", "{}", 404, nullptr},
      {"/ipc/echo", R"({"v":1,"v":2})", 400, nullptr},
      {"/ipc/echo", deep.c_str(), 400, R"({"ok":false,"error":"invalid JSON body: nesting deeper than 256 levels"})"},
  };
  for (const Case& k : cases) {
    auto r = c.Post(k.path, s.auth(), k.body, "application/json");
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path << " " << k.body;
    // Rows without an answer check the status alone.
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
  // The stream takes its token from the query, since a browser's EventSource cannot set request
  // headers.
  EXPECT_EQ(c.Get("/events?token=wrong")->status, 401);
  EXPECT_EQ(c.Post("/emit/x", "null", "application/json")->status, 401);
  // The front page asks for no token, but its Host is checked like that of any command.
  EXPECT_EQ(c.Get("/", {{"Host", "evil.example:" + port}})->status, 403);

  // Refused on the head alone: the announced body is never sent, and need not be.
  struct Raw {
    const char* what;
    std::string head;
    const char* status_line;
  };
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  // The statuses show which check comes first. Without a valid token the answer is 401 although
  // the body is also too large; 413 appears only once token and host are both right. The page
  // needs no token, so there the announced body itself is the ground for the 400.
  const Raw raws[] = {
      {"300 MB without a token", "POST /ipc/echo HTTP/1.1\r\n" + host + "Content-Length: 300000000\r\n\r\n",
       "HTTP/1.1 401 "},
      {"300 MB from a foreign host", "POST /ipc/echo HTTP/1.1\r\nHost: evil.example\r\nX-IPC-Token: " +
                                         s.server.token() + "\r\nContent-Length: 300000000\r\n\r\n",
       "HTTP/1.1 403 "},
      {"over the cap with the token", "POST /ipc/echo HTTP/1.1\r\n" + host + "X-IPC-Token: " + s.server.token() +
                                          "\r\nContent-Length: 300000000\r\n\r\n",
       "HTTP/1.1 413 "},
      {"a stream's head with 300 MB and a wrong token",
       "GET /events?token=x HTTP/1.1\r\n" + host + "Content-Length: 300000000\r\n\r\n", "HTTP/1.1 401 "},
      {"a page's head with 300 MB", "GET / HTTP/1.1\r\n" + host + "Content-Length: 300000000\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  for (const Raw& k : raws) {
    int fd = connect_raw(s.server.port());
    ASSERT_GE(fd, 0);
    send_all(fd, k.head);
    // A server that waited for the announced body would send nothing in these 5 seconds, and an
    // empty string fails the check on the status line.
    std::string got = read_until_closed(fd, 5'000);
    ::close(fd);
    EXPECT_EQ(got.rfind(k.status_line, 0), 0u) << k.what << ": " << got;
  }
}

TEST(Loopback, OpenStreamsAndIdleConnectionsDoNotHoldUpCalls) {
  Served s;
  // Holds 100 connections in all: 50 open streams and 50 that never send a byte. A fixed pool with
  // fewer workers than that, one per connection, would have none left for the call below.
  std::vector<int> held;
  for (int i = 0; i < 50; ++i) {
    int fd = connect_raw(s.server.port());
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /events?token=" + s.server.token() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(s.server.port()) + "\r\n\r\n");
    held.push_back(fd);
  }
  for (int i = 0; i < 50; ++i) held.push_back(connect_raw(s.server.port()));
  // Every stream is open before the call is made.
  for (int i = 0; i < 50; ++i) {
    // A line starting with a colon is a comment in the event-stream format, and this one tells
    // that the stream is up. It may arrive in pieces, so the text is gathered until it is
    // complete.
    std::string got;
    while (got.find(": open") == std::string::npos) {
      pollfd p{held[static_cast<size_t>(i)], POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 5'000), 0) << "stream " << i;
      char buf[512];
      ssize_t n = ::recv(held[static_cast<size_t>(i)], buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
  }
  auto c = s.client();
  // Turns a call that is never served into a test failure after 5 seconds instead of a long wait.
  c.set_read_timeout(5, 0);
  auto r = c.Post("/ipc/echo", s.auth(), R"({"v":7})", "application/json");
  ASSERT_TRUE(r) << "the call got no answer";
  EXPECT_EQ(body_of(r), (Json{{"ok", true}, {"value", 7}}));
  for (int fd : held) ::close(fd);
}

TEST(Loopback, SlowAndIdleClientsAreDisconnected) {
  LoopbackLimits lim;
  // Both limits are far below the 5 seconds that read_until_closed waits, so a connection still
  // open by then means that no limit was applied.
  lim.request_ms = 200;
  lim.idle_ms = 300;
  Served s(lim);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.server.port()) + "\r\n";
  struct Case {
    const char* what;
    std::string sent;
  };
  // The client stalls at a different stage in each row: before the request, before the blank line
  // that ends the head, and after 5 of the 100 announced body bytes.
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a head", "POST /ipc/echo HTTP/1.1\r\n" + host},
      {"half a body", "POST /ipc/echo HTTP/1.1\r\n" + host + "X-IPC-Token: " + s.server.token() +
                          "\r\nContent-Length: 100\r\n\r\n{\"v\":"},
  };
  for (const Case& k : cases) {
    int fd = connect_raw(s.server.port());
    ASSERT_GE(fd, 0);
    send_all(fd, k.sent);
    bool closed = false;
    // The text is ignored, as the server may or may not send an error first; only the close
    // counts.
    read_until_closed(fd, 5'000, &closed);
    ::close(fd);
    EXPECT_TRUE(closed) << k.what;
  }
}

TEST(Loopback, ItsSocketsDoNotLeakIntoStartedPrograms) {
  // A child process that inherited these sockets would keep the port and the connections open
  // after the server had closed its own copies.
  Served s;
  int held = connect_raw(s.server.port());
  ASSERT_GE(held, 0);
  // A kept-alive request: the accepted socket stays open.
  send_all(held, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.server.port()) + "\r\n\r\n");
  pollfd p{held, POLLIN, 0};
  // An answer proves that the connection has been accepted; before that there is no server-side
  // descriptor for it to be found.
  ASSERT_GT(::poll(&p, 1, 5'000), 0);
  std::vector<int> server_side;
  // Client and server share this process, so all their descriptors are listed together. The local
  // port tells them apart: the listener and the accepted socket both have the server's port, while
  // held has one of its own.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    if (ntohs(a.sin_port) == s.server.port()) server_side.push_back(fd);
  }
  ASSERT_GE(server_side.size(), 2u) << "the listener and the accepted connection";
  for (int fd : server_side) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  ::close(held);
}

TEST(Loopback, ListensOnLoopbackOnly) {
  // Read the listening socket's own address from the kernel's table instead of knocking on
  // another interface: no traffic leaves loopback, and nothing can hang on a silent address.
  Served s;
  char port_hex[8];
  // The kernel's table prints ports as four upper-case hex digits, for example 8080 as 1F90.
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
      // State 0A is LISTEN; connections on the same port have other states and are passed over.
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
  // No token is sent, because a browser has to be able to load the page and its script without
  // one.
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
  // Setting a promise twice throws, so exchange lets only the first event through.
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
    // Offers compression as browsers do; the event must still arrive promptly and as readable
    // text.
    c.Get(("/events?token=" + s.server.token()).c_str(), {{"Accept-Encoding", "gzip, br"}},
          [&](const char* d, size_t n) {
            buf.append(d, n);
            // The first bytes show that the stream is up. The main thread waits for this flag
            // before it emits, since an event sent earlier could be missed.
            open = true;
            // An event ends with a blank line, so chunks are gathered until "\n\n" follows the
            // data. The offset of 6 skips "data: " itself, and returning false ends the request,
            // which lets the thread be joined.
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

  // %3A%2F%2F decodes to "://", so the slashes of the event name do not split the path.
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
  // The empty body stands for a null payload, as the expected event below shows.
  ASSERT_EQ(c.Post("/emit/audio%3A%2F%2Fsysaudio-retry", s.auth(), "", "application/json")->status, 200);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(Json::parse(f.get()), Json::parse(R"({"event":"audio://sysaudio-retry","payload":null})"));
  reader.join();
}

// Checks the results, not the timing. Texts of unequal length must differ even when one is a
// prefix of the other, which is the case of the ten-character token above.
TEST(Loopback, ConstantTimeCompare) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("", "a"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace tq::app
