#pragma once
// The diagnostics upload: only to the configured endpoint, at most 65,536 bytes, 8 s.
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::app::diagnostics_upload {

struct UploadOptions {
  std::string allowed_url;        // the configured endpoint
  bool allow_plain_http = false;  // tests only
};
std::string configured_diagnostics_url();
Result<bool> send_diagnostic_report(const std::string& url, const Json& payload, const UploadOptions& opts);

}  // namespace tq::app::diagnostics_upload
