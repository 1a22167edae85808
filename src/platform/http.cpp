/*
 * Runs one HTTP request on a libcurl handle of its own and blocks until it ends. stream() fills a
 * Transfer on its stack and hands it to three C callbacks, which collect headers, pass body chunks
 * to the caller and watch the cancel flag. libcurl calls them on the thread inside
 * curl_easy_perform, so they share the Transfer without locks. A callback records its error or the
 * cancel there before it aborts, and stream() reads that back afterwards. fetch() sits on top and
 * gathers the chunks in memory.
 */
#include "platform/http.hpp"

#include <curl/curl.h>

#include <mutex>

#include "util/text.hpp"

namespace tq::http {
namespace {

// Any count other than the one passed in aborts the transfer.
#ifdef CURL_WRITEFUNC_ERROR
constexpr size_t kWriteAbort = CURL_WRITEFUNC_ERROR;
#else
constexpr size_t kWriteAbort = 0xFFFFFFFF;
#endif

void global_init() {
  // Threads that make their first request at the same moment wait here until the one global
  // initialization has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view strip_eol(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Links the C callbacks to one stream() call. The bare pointers refer to that call's arguments,
// which outlive curl_easy_perform.
struct Transfer {
  CURL* curl = nullptr;
  const Request* req = nullptr;
  const HeadFn* on_head = nullptr;
  const BodyFn* on_body = nullptr;
  const ProgressFn* on_progress = nullptr;
  ResponseHead head;  // being parsed; the final one once delivered
  bool head_delivered = false;
  // A C callback can only return a count, so the caller's real error waits here for stream().
  std::optional<Error> callback_error;
  bool canceled = false;
  uint64_t received = 0;
  // No real count reaches this start value, so the first report is not mistaken for a repeat.
  uint64_t last_progress = UINT64_MAX;

  // A null flag means the request cannot be canceled.
  bool cancel_requested() const { return req->cancel && req->cancel->load(std::memory_order_acquire); }

  // Runs once per transfer: from write_cb at the first body bytes, or from stream() at the end
  // when there were none. The flag is set before on_head runs, so an error from on_head already
  // counts as "head received".
  Status deliver_head() {
    head_delivered = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    // libcurl reports -1 for an unknown length; content_length then stays empty, while a genuine 0
    // is kept.
    curl_off_t len = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
      head.content_length = static_cast<uint64_t>(len);
    char* eff = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) head.url = eff;
    if (*on_head) return (*on_head)(head);
    return ok();
  }
};

// Gets one complete header line per call, for redirects as well as the final response. The blank
// line that ends a head has no colon and falls through.
size_t header_cb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line = strip_eol(std::string_view(data, size * n));
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (the first, or one after a redirect): start its head afresh.
    t->head.headers.clear();
    t->head.reason.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      // For "HTTP/1.1 404 Not Found", rest is "404 Not Found" and the reason becomes "Not Found".
      // "HTTP/2 200" has no phrase, so the reason stays empty.
      if (sp2 != std::string_view::npos) t->head.reason = std::string(text::trim(rest.substr(sp2 + 1)));
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Only the first colon splits the line: "Host: a:80" gives the value "a:80". Repeated headers
    // are kept as separate entries.
    t->head.headers.emplace_back(std::string(text::trim(line.substr(0, colon))),
                                 std::string(text::trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t write_cb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // libcurl drops the bodies of redirects it follows, so the first bytes to arrive belong to the
  // final response, whose headers are complete by now.
  if (!t->head_delivered) {
    Status s = t->deliver_head();
    if (!s) {
      t->callback_error = std::move(s).error();
      return kWriteAbort;
    }
  }
  if (t->cancel_requested()) {
    t->canceled = true;
    return kWriteAbort;
  }
  if (*t->on_body) {
    Status s = (*t->on_body)(std::string_view(data, len));
    if (!s) {
      t->callback_error = std::move(s).error();
      return kWriteAbort;
    }
  }
  // Counted only after on_body has accepted the chunk, so progress never includes refused bytes.
  t->received += len;
  return len;
}

// Called often while data flows and about once a second while it doesn't, so a cancel is
// noticed on a stalled connection too.
int xferinfo_cb(void* user, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel_requested()) {
    t->canceled = true;
    return 1;
  }
  // Calls on an idle connection bring no new bytes and are not reported again.
  if (*t->on_progress && t->head_delivered && t->received != t->last_progress) {
    t->last_progress = t->received;
    std::optional<uint64_t> total;
    // libcurl passes 0 while the size is unknown.
    if (dltotal > 0) total = static_cast<uint64_t>(dltotal);
    (*t->on_progress)(t->received, total);
  }
  return 0;
}

// HTTP/2 and later carry no reason phrase: the standard one stands in.
std::string_view canonical_reason(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

std::string ResponseHead::status_text() const {
  // A 404 without a phrase gives "404 Not Found"; a 418 without one is not in the table and gives
  // just "418".
  std::string_view r = reason.empty() ? canonical_reason(status) : std::string_view(reason);
  if (r.empty()) return std::to_string(status);
  return std::to_string(status) + " " + std::string(r);
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  // The first match wins when a header occurs more than once.
  for (const auto& [k, v] : headers)
    if (text::ascii_lower(k) == text::ascii_lower(name)) return v;
  return std::nullopt;
}

Result<ResponseHead> stream(const Request& req, const HeadFn& on_head, const BodyFn& on_body,
                            const ProgressFn& on_progress, Failure* failure) {
  auto fail = [&](Error e, bool head, bool canceled) -> Result<ResponseHead> {
    if (failure) *failure = Failure{e, head, canceled};
    return e;
  };
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return fail(make_error("http client: curl_easy_init failed"), false, false);

  Transfer t;
  t.curl = curl;
  t.req = &req;
  t.on_head = &on_head;
  t.on_body = &on_body;
  t.on_progress = &on_progress;
  // libcurl writes its detailed message here, so the buffer must outlive the transfer.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  // curl_slist_append copies the text, so the temporary may go, but the list itself must live
  // until the transfer is over.
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());

  const bool https = text::starts_with_ci(req.url, "https://");
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that starts on https may only be redirected to https; one that starts on http may
  // move to either.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  if (!req.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, req.user_agent.c_str());
  if (hdrs) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout_ms));
  if (req.low_speed_secs > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(req.low_speed_bytes));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed_secs));
  }
  if (req.total_timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout_ms));
  if (req.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // HEAD needs NOBODY: with only the method name changed, libcurl would wait for a body that
    // never comes.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    // libcurl does not copy these bytes, so req.body must stay unchanged until the transfer ends.
    // The explicit size lets the body contain NUL bytes and makes an empty POST send a length of
    // 0.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this xferinfo_cb would never run and a stalled
  // request could not be canceled.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(curl);
  std::optional<Error> err;
  // The order matters: after a callback aborts, rc holds only libcurl's generic code, so the
  // recorded causes are looked at first.
  if (t.callback_error) {
    err = std::move(*t.callback_error);
  } else if (t.canceled || (rc != CURLE_OK && t.cancel_requested())) {
    t.canceled = true;
    err = Error("canceled");
  } else if (rc != CURLE_OK) {
    // The buffer stays empty when libcurl has no detail to give; the code's general text is used
    // then.
    err = Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  } else if (!t.head_delivered) {
    // Covers HEAD, 204 and empty bodies, where write_cb is never called.
    Status s = t.deliver_head();  // a response without a body
    if (!s) err = std::move(s).error();
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(curl);
  if (err) return fail(std::move(*err), t.head_delivered, t.canceled);
  return t.head;
}

Result<Response> fetch(const Request& req, size_t max_body) {
  Response r;
  auto head = stream(
      req, HeadFn{},
      [&](std::string_view chunk) -> Status {
        // Checked before appending, so the body never grows past the limit: with max_body 10 and 8
        // bytes held, a chunk of 3 fails the request.
        if (r.body.size() + chunk.size() > max_body) return make_error("response larger than {} bytes", max_body);
        r.body.append(chunk);
        return ok();
      });
  if (!head) return std::move(head).error();
  r.head = std::move(head).value();
  return r;
}

}  // namespace tq::http
