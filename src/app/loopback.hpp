#pragma once
// The loopback transport: the same dispatcher over HTTP on 127.0.0.1, for tests and
// machines without a display. Every request must carry the launch token (compared in
// constant time) and a Host naming this port, so neither another local user's page nor a
// rebound DNS name can drive it.
//
// One thread serves every connection from a poll loop: an open event stream or an idle or
// slow client costs a descriptor, never a thread, so none of them can hold up a call.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/result.hpp"

namespace tq::app {

class App;

struct LoopbackLimits {
  // The largest request body. The biggest thing the front end sends is a whole meeting
  // (transcript, notes and slides; a ten-hour meeting's transcript is well under 2 MiB), so
  // 64 MiB leaves a wide margin and still refuses a runaway upload.
  size_t max_body = 64u << 20;
  // A request line and headers; browsers send a few KiB.
  size_t max_head = 16u << 10;
  // From a request's first byte until its body is complete.
  int request_ms = 10'000;
  // A kept-alive connection with no request in flight.
  int idle_ms = 30'000;
  // A comment on every event stream that saw nothing for this long.
  int keep_alive_ms = 15'000;
  // Bytes an event stream may fall behind before it is dropped as a reader that stopped.
  size_t max_stream_backlog = 8u << 20;
  // Open connections; the next one is closed at once.
  size_t max_connections = 1024;
};

class LoopbackServer {
 public:
  explicit LoopbackServer(App& app, LoopbackLimits limits = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1 (port 0: any free one) and serves on a thread of its own.
  Status start(int port);
  void stop();
  int port() const;
  const std::string& token() const;
  // "http://127.0.0.1:PORT/#token=TOKEN"
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Equal length and content, in time that does not depend on where they differ.
bool constant_time_equal(const std::string& a, const std::string& b);

// A request as the server reads it.
struct LoopbackRequest {
  std::string method, path, query, version;
  std::unordered_map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const;
};

// Parses a complete head (without the blank line); false when it is not HTTP/1.x.
bool parse_request_head(std::string_view head, LoopbackRequest& r);

// What a complete head decides before any body byte is read: a refusal (status and
// message; the connection then closes), or the length of the body to read.
struct HeadVerdict {
  int status = 0;  // 0: accepted
  std::string error;
  bool keep_alive = false;
  bool expect_continue = false;
  size_t body_len = 0;
};
HeadVerdict check_request_head(std::string_view head, LoopbackRequest& r, const std::string& token, int port,
                               const LoopbackLimits& lim);

}  // namespace tq::app
