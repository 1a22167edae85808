#pragma once
// Leaving the application for the desktop: links in the browser, files in the file manager.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::app::links {

// Opens an http or https link in the browser.
Status open_external(std::string_view url);
// The scheme of a URL, lower-cased; an error when the text is not a URL.
Result<std::string> url_scheme(std::string_view url);

// Shows the file selected in the file manager; only when no file manager answers on the
// session bus, opens its folder instead. Blocks for up to timeout_ms: not for the main
// thread. A file manager that is slow to answer has the request and opens its own window,
// so a time-out opens nothing more.
Status reveal_in_file_manager(const std::filesystem::path& p, int timeout_ms = 3000);

}  // namespace tq::app::links
