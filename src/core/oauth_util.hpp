#pragma once
// Small pieces of the loopback sign-in flow and of opening links: URL-safe random tokens,
// the one-page HTTP answer of the redirect listener, and opening a URL with the desktop's
// default handler.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::oauth_util {

// `count` random bytes in unpadded URL-safe base64 (32 bytes: 43 characters).
Result<std::string> b64url_random(size_t count);

// The page text for a message (HTML-escaped) and the whole HTTP response around it.
std::string response_body(std::string_view message);
std::string http_response(std::string_view status, std::string_view message);
// Writes the response to an accepted TCP connection and shuts it down.
Status write_response(int connection, std::string_view status, std::string_view message);

// Starts `xdg-open url` (no shell) and leaves it to run; the process is reaped in the
// background. A URL starting with "-" is refused (it would be read as an option).
Status open_url(std::string_view url);
// The same with another opener program (tests).
Status open_url_with(const std::string& opener, std::string_view url);

}  // namespace tq::oauth_util
