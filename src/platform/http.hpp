#pragma once
// HTTP(S) client over libcurl: TLS always verified, redirects followed (never from https to
// plain http), a connect time-out and a low-speed time-out, cancellation through a flag that
// is watched even while no data arrives, and progress reports. Bodies stream to the caller.
// The network meter's operation around a request is the caller's business.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tq::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty (or when method is POST/PUT)
  std::string user_agent = "tarnquill/0.1";
  int64_t connect_timeout_ms = 20'000;
  // The transfer fails when fewer than low_speed_bytes arrive per second for low_speed_secs.
  int64_t low_speed_bytes = 1;
  int64_t low_speed_secs = 60;
  int64_t total_timeout_ms = 0;  // 0: none (downloads take as long as they take)
  bool follow_redirects = true;
  int max_redirects = 10;
  // Set from any thread to stop the request; it then fails with "canceled".
  const std::atomic<bool>* cancel = nullptr;
};

struct ResponseHead {
  long status = 0;
  std::string reason;  // the status line's reason phrase ("Not Found"); may be empty
  std::optional<uint64_t> content_length;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  std::string url;  // after redirects

  // "404 Not Found": the status line's phrase, else the standard one (HTTP/2 sends none),
  // else just the number.
  std::string status_text() const;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// Called once with the final response's head, before its body; an error stops the transfer
// and is the request's result.
using HeadFn = std::function<Status(const ResponseHead&)>;
// Called for each piece of the body in order; an error stops the transfer likewise.
using BodyFn = std::function<Status(std::string_view chunk)>;
// Bytes of the body so far and the expected total when known.
using ProgressFn = std::function<void(uint64_t received, std::optional<uint64_t> total)>;

// Outcome of a streamed request that failed: where it failed tells callers how to word it.
struct Failure {
  Error error;
  bool head_received = false;  // the failure came while (or after) the body was streaming
  bool canceled = false;
};

// Streams one request. A transport error, a time-out or a cancel is a Failure; an HTTP
// status outside 2xx is not (the caller's HeadFn decides).
Result<ResponseHead> stream(const Request& req, const HeadFn& on_head, const BodyFn& on_body,
                            const ProgressFn& on_progress = {}, Failure* failure = nullptr);

struct Response {
  ResponseHead head;
  std::string body;
};
// The whole response in memory, failing with "response larger than {} bytes" past max_body.
Result<Response> fetch(const Request& req, size_t max_body = 16 * 1024 * 1024);

}  // namespace tq::http
