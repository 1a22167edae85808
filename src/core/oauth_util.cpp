/*
 * Answers the browser at the end of a loopback sign-in, makes random tokens and hands links to an
 * opener program. The answer is built in layers: write_response calls http_response, which calls
 * response_body, so the message is escaped once and the status text goes out as given. Nothing is
 * kept between calls.
 */
#include "core/oauth_util.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/child.hpp"
#include "util/random.hpp"

namespace tq::oauth_util {

Result<std::string> b64url_random(size_t count) { return base64::encode_url(random::bytes(count)); }

std::string response_body(std::string_view message) {
  std::string body =
      "<!doctype html><html><body style=\"font-family:system-ui;padding:3rem;text-align:center\">";
  for (char c : message) {
    switch (c) {
      case '&': body += "&amp;"; break;
      case '<': body += "&lt;"; break;
      case '>': body += "&gt;"; break;
      case '"': body += "&quot;"; break;
      case '\'': body += "&#39;"; break;
      default: body.push_back(c);
    }
  }
  body += "</body></html>";
  return body;
}

std::string http_response(std::string_view status, std::string_view message) {
  const std::string body = response_body(message);
  std::string r = "HTTP/1.1 ";
  r += status;
  // The length counts the bytes of the escaped body, not of the message: "a<b" adds 6 bytes, since
  // "<" becomes "&lt;".
  r += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  r += std::to_string(body.size());
  r += "\r\nConnection: close\r\n\r\n";
  r += body;
  return r;
}

Status write_response(int connection, std::string_view status, std::string_view message) {
  const std::string r = http_response(status, message);
  const char* p = r.data();
  size_t left = r.size();
  while (left > 0) {
    // send may take just part of the buffer, hence the loop. MSG_NOSIGNAL turns a browser that has
    // hung up into an error return; otherwise SIGPIPE could end the process.
    ssize_t n = ::send(connection, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno)).context("write http response");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::shutdown(connection, SHUT_RDWR);
  return ok();
}

Status open_url_with(const std::string& opener, std::string_view url) {
  if (url.empty() || url.front() == '-')
    return Error("a URL must not be empty or start with \"-\"").context("open browser");
  platform::ChildOptions o;
  o.in = platform::Stdio::Null;
  auto child = platform::Child::spawn({opener, std::string(url)}, o);
  if (!child.ok()) return std::move(child).error().context("open browser");
  // Without a wait on the child, each opened link would leave a zombie process behind.
  child->reap_in_background();
  return ok();
}

Status open_url(std::string_view url) { return open_url_with("xdg-open", url); }

}  // namespace tq::oauth_util
