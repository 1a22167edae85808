#include "app/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/assets.hpp"
#include "app/lib.hpp"
#include "app/wire.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/thread.hpp"

namespace tq::app {

// Runs over the longer length without leaving early, so the time taken does not tell where the
// first difference is. The size check sets diff at the start because missing bytes read as 0:
// without it "ab" would equal "ab" followed by a zero byte.
bool constant_time_equal(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

namespace {

int64_t now_ms() { return mono_ms(); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded; "+" kept as it is (paths), or read as a space (query values).
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after it: "%2F" gives 2 * 16 + 15 = 47, a slash, while "%zz"
    // or a trailing "%4" is kept letter for letter.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex_digit(s[i + 1]), l = hex_digit(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

// The first pair with the key wins. A key without "=" answers an empty string, an absent key
// answers nullopt, and names are decoded before they are compared.
std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq), true) == key)
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

using Request = LoopbackRequest;

}  // namespace

// Keys are stored in lower case, so ask for them that way. A missing header and an empty one look
// the same to the caller.
std::string LoopbackRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Takes the head without its closing blank line. On false, r may already be partly filled, so its
// fields must not be relied on.
bool parse_request_head(std::string_view head, LoopbackRequest& r) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  // When there is no first space, sp2 takes over its npos, so one test below covers both missing
  // spaces.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  r.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = std::string(line.substr(sp2 + 1));
  if (r.version != "HTTP/1.1" && r.version != "HTTP/1.0") return false;
  if (target.empty() || target.front() != '/') return false;
  size_t q = target.find('?');
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path. The query
  // itself is kept raw for query_param to decode.
  r.path = percent_decode(target.substr(0, q), false);
  r.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view v = h.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    std::string name = lower(h.substr(0, colon));
    // A repeated Host or length is how request smuggling starts: refuse it.
    if ((name == "host" || name == "content-length") && r.headers.count(name)) return false;
    // Of other repeated headers, the last value stays.
    r.headers[name] = std::string(v);
  }
  return true;
}

// Settles everything that can be known from the head, in order: syntax, host, token, body length.
// on_head takes status 0 as acceptance; any other status is the refusal to send.
HeadVerdict check_request_head(std::string_view head, LoopbackRequest& r, const std::string& token, int port,
                       const LoopbackLimits& lim) {
  HeadVerdict v;
  auto refuse = [&](int status, std::string error) {
    v.status = status;
    v.error = std::move(error);
    v.keep_alive = false;
    return v;
  };
  if (!parse_request_head(head, r)) return refuse(400, "malformed request");
  std::string conn_h = lower(r.header("connection"));
  // HTTP/1.1 keeps the connection unless told "close"; HTTP/1.0 closes it unless told
  // "keep-alive".
  v.keep_alive = r.version == "HTTP/1.1" ? conn_h != "close" : conn_h == "keep-alive";
  // The Host must match exactly, port included: on port 8080 "localhost:8080" passes and plain
  // "localhost" gets 403. A page that reached this port under another host name is turned away
  // here, before the token is looked at.
  std::string host = r.header("host");
  if (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("localhost:{}", port))
    return refuse(403, "forbidden host");
  // The prefix "/ipc/" has 5 characters and "/emit/" has 6, so the size tests demand a name after
  // them.
  bool ipc = r.method == "POST" && r.path.rfind("/ipc/", 0) == 0 && r.path.size() > 5;
  bool emit = r.method == "POST" && r.path.rfind("/emit/", 0) == 0 && r.path.size() > 6;
  if ((ipc || emit) && !constant_time_equal(r.header("x-ipc-token"), token)) return refuse(401, "unauthorized");
  if (r.method == "GET" && r.path == "/events") {
    // The stream takes its token from the query because a browser's EventSource cannot set request
    // headers.
    auto given = query_param(r.query, "token");
    if (!given || !constant_time_equal(*given, token)) return refuse(401, "unauthorized");
  }
  // Bodies are measured by Content-Length only, so any transfer coding, chunked included, is
  // refused.
  if (!r.header("transfer-encoding").empty()) return refuse(411, "a request body needs a Content-Length");
  size_t len = 0;
  if (std::string cl = r.header("content-length"); !cl.empty()) {
    // from_chars accepts neither a sign nor leading spaces, and p shows where it stopped: "12x"
    // leaves p at the x and gets 400, while a number too big for size_t gets 413.
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), len);
    if (ec == std::errc::result_out_of_range) return refuse(413, "request body too large");
    if (ec != std::errc() || p != cl.data() + cl.size()) return refuse(400, "malformed Content-Length");
  }
  // Only calls carry a body; nobody else gets to make the server read one.
  if (len > 0 && !ipc && !emit) return refuse(400, "only calls carry a body");
  if (len > lim.max_body) return refuse(413, "request body too large");
  v.expect_continue = len > 0 && lower(r.header("expect")) == "100-continue";
  v.body_len = len;
  return v;
}

namespace {

// Work handed to the loop from other threads, and the descriptor that wakes it. Shared, so
// an answer that arrives after the server stopped finds a closed box instead of freed memory.
struct Mailbox {
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  bool open = true;
  int wake_fd = -1;
  // Non-blocking, so take() returns at once even when nothing was posted.
  Mailbox() { wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~Mailbox() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  // Callable from any thread. The job is queued before the descriptor is written, so a loop woken
  // by it finds the job; after close() the job is dropped.
  void post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      if (!open) return;
      jobs.push_back(std::move(fn));
    }
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
  std::deque<std::function<void()>> take() {
    // Reading resets the counter and comes before the jobs are taken. A post that lands in between
    // costs at most one empty wake-up; the other order could clear the signal of a job still in
    // the queue.
    uint64_t n;
    (void)!::read(wake_fd, &n, sizeof n);
    std::lock_guard lk(mu);
    // The queue is swapped out under the lock and run outside it, so a job may itself post without
    // deadlock.
    return std::exchange(jobs, {});
  }
  // Frees the waiting jobs and makes later posts do nothing. Needed because jobs refer to the
  // server, which may be destroyed next.
  void close() {
    std::lock_guard lk(mu);
    open = false;
    jobs.clear();
  }
};

// closing: write what is left, then drain; dead: close now.
enum class Phase { head, body, answering, streaming, closing, draining, dead };

// There is no destructor for the descriptor: whoever removes a connection from the map must close
// fd first, as close_conn does.
struct Conn {
  int fd = -1;
  // Counts up and is not reused, unlike descriptors: a late answer looks its caller up by id and
  // cannot reach a newer connection that got the same fd.
  uint64_t id = 0;
  Phase phase = Phase::head;
  std::string in, out;
  Request req;
  size_t body_len = 0;
  bool keep_alive = true;
  int64_t started_ms = 0;  // the current request's first byte (or the accept)
  int64_t active_ms = 0;   // last byte in either direction
  // Chooses the clock for the head phase: false means idle between requests, true means a request
  // is under way and must finish in time.
  bool request_begun = false;
  int64_t drain_until = 0;
};

constexpr int kDrainMs = 1'000;

}  // namespace

// The token, port and listening descriptor are set before the loop thread exists, so the loop
// reads them without a lock. While it runs, other threads reach it only through the stopping flag
// and the mailbox.
struct LoopbackServer::Impl {
  App& app;
  LoopbackLimits lim;
  std::string token;
  int port = 0;
  int listen_fd = -1;
  int hub_sub = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::shared_ptr<Mailbox> box = std::make_shared<Mailbox>();
  // Loop thread only.
  std::unordered_map<uint64_t, Conn> conns;
  uint64_t next_id = 1;

  Impl(App& a, LoopbackLimits l) : app(a), lim(l) {}

  // ---- responses ----

  void respond(Conn& c, int status, std::string_view type, std::string_view body,
               const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    // Only appends to the output; sending is left to flush. Earlier bytes, such as a 100 Continue,
    // stay in front.
    std::string& o = c.out;
    o.reserve(o.size() + body.size() + 256);
    o += fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", status, reason(status), type,
                     body.size());
    for (const auto& [k, v] : extra) o += k + ": " + v + "\r\n";
    o += c.keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    o.append(body);
    c.phase = c.keep_alive ? Phase::head : Phase::closing;
    c.request_begun = false;
    // Clears the request for the next one on this connection, so nothing taken by reference from
    // c.req may be used after responding.
    c.req = Request{};
    c.body_len = 0;
  }

  void respond_json(Conn& c, int status, const Json& body) {
    respond(c, status, "application/json; charset=utf-8", wire::dump(body));
  }

  // A refusal before the body was read: the connection cannot be reused.
  void refuse(Conn& c, int status, std::string_view error) {
    // Must come before the answer is built, since respond reads it for the Connection header and
    // for the next phase.
    c.keep_alive = false;
    respond_json(c, status, wire::envelope(false, Json(std::string(error))));
  }

  // ---- requests ----

  // The head is complete: decide before any body byte is read.
  void on_head(Conn& c, std::string_view head) {
    HeadVerdict v = check_request_head(head, c.req, token, port, lim);
    if (v.status != 0) return refuse(c, v.status, v.error);
    c.keep_alive = v.keep_alive;
    if (v.expect_continue) c.out += "HTTP/1.1 100 Continue\r\n\r\n";
    c.body_len = v.body_len;
    // Requests without a body pass through this phase too: with body_len 0, advance finds it
    // complete at once.
    c.phase = Phase::body;
  }

  // Picks the handler by method and path. The conditions for calls, emits and events must stay the
  // same as in check_request_head, which checked the token for exactly those; a route added here
  // alone would run without one.
  void on_request(Conn& c) {
    Request& r = c.req;
    if (r.method == "POST" && r.path.rfind("/ipc/", 0) == 0 && r.path.size() > 5) return on_ipc(c);
    if (r.method == "POST" && r.path.rfind("/emit/", 0) == 0 && r.path.size() > 6) return on_emit(c);
    if (r.method == "GET" && r.path == "/events") return on_events(c);
    if (r.method == "GET") return on_asset(c);
    respond(c, 405, "text/plain", "method not allowed");
  }

  // An empty body yields the caller's default. On nullopt the 400 has already been written, so the
  // caller just returns.
  std::optional<Json> body_json(Conn& c, Json empty) {
    if (c.req.body.empty()) return empty;
    auto parsed = json::parse_strict(c.req.body);
    if (!parsed.ok()) {
      respond_json(c, 400, wire::envelope(false, Json("invalid JSON body: " + parsed.error().message())));
      return std::nullopt;
    }
    return std::move(parsed).value();
  }

  // Parses the arguments on the loop, runs the command on the main thread and brings the outcome
  // back through the mailbox, from whichever thread delivers it.
  void on_ipc(Conn& c) {
    auto args = body_json(c, Json::object());
    if (!args) return;
    std::string name = c.req.path.substr(5);
    // In this phase advance stops, so a second request already buffered waits until the answer is
    // written and answers keep their order.
    c.phase = Phase::answering;
    // The id is captured rather than the connection, which may be closed and erased while the
    // command runs.
    uint64_t id = c.id;
    std::weak_ptr<Mailbox> wbox = box;
    // The answer's text is written on the thread that produced it, not on the loop.
    auto answer = [this, wbox, id](int status, std::string body) {
      if (auto b = wbox.lock())
        b->post([this, id, status, body = std::make_shared<std::string>(std::move(body))] {
          auto it = conns.find(id);
          if (it == conns.end() || it->second.phase != Phase::answering) return;  // the caller left
          respond(it->second, status, "application/json; charset=utf-8", *body);
          flush(it->second);
          advance(it->second);  // a request the client sent meanwhile
        });
    };
    // Synchronous commands run on the main thread, as in the window.
    App& a = app;
    a.main_thread().post([&a, name, args = std::move(*args), answer]() mutable {
      // Shared by all copies of the callback, so only the first outcome is sent. A second one
      // could otherwise be taken for the answer to the next call on the same connection.
      auto once = std::make_shared<std::once_flag>();
      bool handled = commands::dispatch_command(a.registry(), a, name, std::move(args),
                                                [answer, once](commands::Outcome o) {
                                                  std::call_once(*once, [&] {
                                                    answer(200, wire::envelope_text(o.ok, o.value, o.text.get()));
                                                  });
                                                });
      if (!handled) answer(404, wire::dump(wire::envelope(false, Json(fmt::format("unknown command `{}`", name)))));
    });
  }

  // Delivers the event on the loop thread itself, so no connection is served until that returns,
  // and the 200 follows it.
  void on_emit(Conn& c) {
    auto payload = body_json(c, Json());
    if (!payload) return;
    app.emit_frontend_event(c.req.path.substr(6), *payload);
    respond_json(c, 200, wire::envelope(true, nullptr));
  }

  // Writes one HTTP chunk with its size in hex: the 8 bytes of ": open" and two newlines go out
  // after "8", and 26 bytes would go after "1a". Never pass empty data, since a chunk of size 0
  // ends the stream.
  static void chunk(std::string& out, std::string_view data) {
    out += fmt::format("{:x}\r\n", data.size());
    out.append(data);
    out += "\r\n";
  }

  // The token was checked with the head.
  void on_events(Conn& c) {
    c.out +=
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
    // A first comment tells the client the stream is open before any event exists.
    chunk(c.out, ": open\n\n");
    c.phase = Phase::streaming;
    // A stream never goes back to reading requests, so bytes that followed the head are discarded.
    c.in.clear();
  }

  // Takes any GET path other than "/events", with no token asked: url() puts the token in the
  // fragment, which browsers do not send, so the first page load cannot carry it.
  void on_asset(Conn& c) {
    const assets::Asset* a = assets::find(c.req.path);
    if (!a) return respond(c, 404, "text/plain", "not found");
    auto body = assets::decode(*a);
    if (!body.ok()) return respond(c, 500, "text/plain", body.error().message());
    respond(c, 200, a->mime, body.value(),
            {{"Content-Security-Policy", std::string(assets::content_security_policy())},
             {"X-Content-Type-Options", "nosniff"},
             {"Cache-Control", "no-cache"}});
  }

  // Runs what the buffered input allows: heads, bodies, one request at a time.
  void advance(Conn& c) {
    // Every turn either changes the phase or returns. Several small requests that arrived together
    // are thus answered in one call, in order, until one is refused, waits for a command, opens a
    // stream or is incomplete.
    for (;;) {
      if (c.phase == Phase::head) {
        if (c.in.empty()) return;
        // The request's clock starts at its first byte and is not moved by later ones, so sending
        // slowly does not extend the deadline.
        if (!c.request_begun) {
          c.request_begun = true;
          c.started_ms = now_ms();
        }
        size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (c.in.size() > lim.max_head) refuse(c, 431, "request head too large");
          return;
        }
        // A head can arrive whole and still be too long, because read_in takes large pieces; the
        // check above only covers heads without an end yet.
        if (end > lim.max_head) return refuse(c, 431, "request head too large");
        std::string head = c.in.substr(0, end);
        // The 4 extra bytes are the blank line that ends the head; what follows is the body or the
        // next request.
        c.in.erase(0, end + 4);
        on_head(c, head);
        continue;
      }
      if (c.phase == Phase::body) {
        if (c.in.size() < c.body_len) return;
        c.req.body = c.in.substr(0, c.body_len);
        c.in.erase(0, c.body_len);
        on_request(c);
        continue;
      }
      return;
    }
  }

  // ---- sockets ----

  void close_conn(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    ::close(it->second.fd);
    conns.erase(it);
  }

  // Writes what the socket takes now; false when the connection is done with.
  bool flush(Conn& c) {
    size_t off = 0;  // erased once at the end: a large answer is not shifted per send
    while (off < c.out.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error here; without it SIGPIPE could
      // end the process.
      ssize_t n = ::send(c.fd, c.out.data() + off, c.out.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
        c.active_ms = now_ms();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The socket is full: the rest stays in out, and the loop then asks poll for POLLOUT.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // Marked, not erased: broadcast and sweep call this while walking the map, and erasing would
      // break their iteration.
      c.phase = Phase::dead;
      c.out.clear();
      return false;
    }
    c.out.erase(0, off);
    return c.phase != Phase::dead;
  }

  // Reads what is there; false when the peer closed or failed.
  bool read_in(Conn& c) {
    char buf[64 * 1024];
    // Reads until the socket is empty or the buffer holds enough. Stopping early loses nothing,
    // since poll reports the socket again while bytes remain.
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        // Acknowledge at once: a client that writes its head and body apart without
        // TCP_NODELAY holds the body until the head is acknowledged, and a delayed
        // acknowledgement would add its 40 ms to every call.
        int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        c.active_ms = now_ms();
        // An event stream expects nothing more from its client; a refused one is drained.
        if (c.phase == Phase::head || c.phase == Phase::body) c.in.append(buf, static_cast<size_t>(n));
        // Enough for the head or the announced body, nothing beyond.
        if (c.in.size() > lim.max_head + c.body_len + sizeof buf) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  }

  void accept_all() {
    for (;;) {
      // Sockets must be non-blocking: flush and read_in go on until the call would block, and a
      // blocking one would halt every connection.
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Over the limit, the connection is still accepted and then closed; left in the queue, it
      // would keep the listener readable and the loop spinning.
      if (conns.size() >= lim.max_connections) {
        ::close(fd);
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Conn c;
      c.fd = fd;
      c.id = next_id++;
      c.started_ms = c.active_ms = now_ms();
      conns.emplace(c.id, std::move(c));
    }
  }

  void broadcast(const std::string& frame) {
    for (auto& [id, c] : conns) {
      if (c.phase != Phase::streaming) continue;
      // Checked before adding, so a backlog can pass the limit by one frame before the stream is
      // dropped.
      if (c.out.size() > lim.max_stream_backlog) {
        c.phase = Phase::dead;  // a reader that stopped reading
        continue;
      }
      chunk(c.out, frame);
      flush(c);
    }
  }

  // Closes what has been quiet for too long; sends keep-alive comments on quiet streams.
  void sweep(int64_t now) {
    // A connection in the answering phase has no deadline here, so a command may take as long as
    // it needs.
    for (auto& [id, c] : conns) {
      switch (c.phase) {
        case Phase::head:
          // A begun request is timed from its first byte, a quiet connection from its last
          // activity.
          if (c.request_begun ? now - c.started_ms > lim.request_ms : now - c.active_ms > lim.idle_ms)
            c.phase = Phase::dead;
          break;
        case Phase::body:
          if (now - c.started_ms > lim.request_ms) c.phase = Phase::dead;
          break;
        case Phase::draining:
          if (now > c.drain_until) c.phase = Phase::dead;
          break;
        case Phase::streaming:
          if (now - c.active_ms >= lim.keep_alive_ms) {
            chunk(c.out, ": keep-alive\n\n");
            // Set even if the socket takes nothing now, so the next comment is a full interval
            // away instead of being queued on every pass.
            c.active_ms = now;
            flush(c);
          }
          break;
        default:
          break;
      }
    }
  }

  // Finds how long poll may sleep before sweep has something to do, at most one keep-alive
  // interval.
  int next_wait(int64_t now) const {
    int64_t wait = lim.keep_alive_ms;
    for (const auto& [id, c] : conns) {
      int64_t due = INT64_MAX;
      if (c.phase == Phase::head) due = c.request_begun ? c.started_ms + lim.request_ms : c.active_ms + lim.idle_ms;
      else if (c.phase == Phase::body) due = c.started_ms + lim.request_ms;
      else if (c.phase == Phase::streaming) due = c.active_ms + lim.keep_alive_ms;
      else if (c.phase == Phase::draining) due = c.drain_until;
      // The extra millisecond matches sweep's strict comparison: with a limit of 100 begun at 1000
      // and now 1050, the wait is 51, and at 1101 the 101 elapsed exceed 100. Waking at 1100 would
      // close nothing.
      if (due != INT64_MAX) wait = std::min(wait, due - now + 1);
    }
    // An overdue connection gives a negative wait, which poll would take as "sleep without limit";
    // it becomes 0.
    return static_cast<int>(std::clamp<int64_t>(wait, 0, lim.keep_alive_ms));
  }

  void loop() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    while (!stopping.load()) {
      fds.clear();
      ids.clear();
      // Slots 0 and 1 are fixed; connection i of ids sits at fds[i + 2], so both lists must grow
      // together.
      fds.push_back({listen_fd, POLLIN, 0});
      fds.push_back({box->wake_fd, POLLIN, 0});
      for (auto& [id, c] : conns) {
        short ev = POLLRDHUP;
        // While a call runs, further bytes wait in the kernel; only a hang-up is watched.
        if (c.phase == Phase::head || c.phase == Phase::body || c.phase == Phase::streaming ||
            c.phase == Phase::draining)
          ev |= POLLIN;
        if (!c.out.empty()) ev |= POLLOUT;
        fds.push_back({c.fd, ev, 0});
        ids.push_back(id);
      }
      int n = ::poll(fds.data(), fds.size(), next_wait(now_ms()));
      // After an interrupting signal the pass goes on with all revents still 0, which leaves only
      // the sweep and the clean-up.
      if (n < 0 && errno != EINTR) break;
      if (stopping.load()) break;
      // Jobs run before the sockets, so an answer or frame they queue can go out in this same
      // pass.
      if (fds[1].revents & POLLIN)
        for (auto& job : box->take()) job();
      for (size_t i = 0; i < ids.size(); ++i) {
        auto it = conns.find(ids[i]);
        if (it == conns.end()) continue;
        Conn& c = it->second;
        short re = fds[i + 2].revents;
        if (re & (POLLERR | POLLNVAL)) c.phase = Phase::dead;
        if (c.phase != Phase::dead && (re & POLLIN)) {
          if (!read_in(c)) c.phase = Phase::dead;
          else advance(c);
        } else if (c.phase != Phase::dead && (re & (POLLHUP | POLLRDHUP))) {
          // The peer went away (a closed stream is noticed here, at once).
          c.phase = Phase::dead;
        }
        // Tries at once, without waiting for POLLOUT, so an answer just produced by advance leaves
        // in this pass.
        if (c.phase != Phase::dead && !c.out.empty()) flush(c);
      }
      // New connections join after the loop over ids, and are first polled in the next pass.
      if (fds[0].revents & POLLIN) accept_all();
      sweep(now_ms());
      // Ids are gathered first because close_conn erases from the map being walked.
      std::vector<uint64_t> done;
      for (auto& [id, c] : conns) {
        // A refusal is sent in full, then what the client still sends is read and dropped
        // for a moment, so closing does not reset the connection before it reads the answer.
        if (c.phase == Phase::closing && c.out.empty()) {
          ::shutdown(c.fd, SHUT_WR);
          c.phase = Phase::draining;
          c.drain_until = now_ms() + kDrainMs;
        }
        if (c.phase == Phase::dead) done.push_back(id);
      }
      for (uint64_t id : done) close_conn(id);
    }
  }
};

LoopbackServer::LoopbackServer(App& app, LoopbackLimits limits) : impl_(std::make_unique<Impl>(app, limits)) {
  // Drawn once per server object from 32 random bytes, so the token exists before start() and
  // stays the same afterwards.
  impl_->token = base64::encode_url(random::bytes(32));
}

LoopbackServer::~LoopbackServer() { stop(); }

Status LoopbackServer::start(int port) {
  Impl& m = *impl_;
  if (m.box->wake_fd < 0) return make_error("create the loopback wake-up descriptor: {}", std::strerror(errno));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error("create the loopback socket: {}", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the kernel choose; getsockname then writes the chosen port back into a, from which
  // m.port is read.
  a.sin_port = htons(static_cast<uint16_t>(port > 0 ? port : 0));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved before close(), which may overwrite errno.
    int e = errno;
    ::close(fd);
    if (port > 0) return make_error("bind 127.0.0.1:{}: {}", port, std::strerror(e));
    return make_error("bind 127.0.0.1 on a free port: {}", std::strerror(e));
  }
  m.listen_fd = fd;
  m.port = ntohs(a.sin_port);
  std::weak_ptr<Mailbox> wbox = m.box;
  // Runs on the thread that emits: the frame is built once there, and the loop sends that same
  // text to each open stream.
  m.hub_sub = m.app.events().subscribe([&m, wbox](const std::string& n, const Json& p) {
    Json ev = Json::object();
    ev["event"] = n;
    ev["payload"] = p;
    std::string frame = "data: " + wire::dump(ev) + "\n\n";
    if (auto b = wbox.lock()) b->post([&m, frame = std::move(frame)] { m.broadcast(frame); });
  });
  m.thread = spawn_named("tarnquill-loopback", [&m] { m.loop(); });
  return ok();
}

// Does nothing if the thread was never started or has already been joined, so the destructor may
// follow an explicit call. It must not run on the loop thread, which cannot join itself.
void LoopbackServer::stop() {
  Impl& m = *impl_;
  if (!m.thread.joinable()) return;
  m.app.events().unsubscribe(m.hub_sub);
  // Set before the wake-up write: in the other order the loop could wake, see false and go back to
  // sleep.
  m.stopping = true;
  uint64_t one = 1;
  (void)!::write(m.box->wake_fd, &one, sizeof one);
  m.thread.join();
  // Comes after the join, when no job can be running; answers still on their way from commands now
  // find the box closed.
  m.box->close();
  for (auto& [id, c] : m.conns) ::close(c.fd);
  m.conns.clear();
  ::close(m.listen_fd);
  m.listen_fd = -1;
}

int LoopbackServer::port() const { return impl_->port; }
const std::string& LoopbackServer::token() const { return impl_->token; }
std::string LoopbackServer::url() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", impl_->port, impl_->token);
}

}  // namespace tq::app
