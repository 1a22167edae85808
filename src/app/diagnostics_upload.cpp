/*
 * Posts one diagnostic report as JSON and meters the traffic. The URL and the size are checked
 * before the meter or the network is touched, and a refusal comes back as an error. After that the
 * result is a bool: true for a 2xx status, false for another status or a failed transfer.
 */
#include "app/diagnostics_upload.hpp"

#include "app/version.hpp"
#include "core/diagnostics.hpp"
#include "core/netmeter.hpp"
#include "platform/http.hpp"
#include "util/log.hpp"

namespace tq::app::diagnostics_upload {

std::string configured_diagnostics_url() {
  std::string base = kDiagnosticsEndpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? std::string() : base + "/diagnostics";
}

Result<bool> send_diagnostic_report(const std::string& url, const Json& payload, const UploadOptions& opts) {
  bool https = url.rfind("https://", 0) == 0;
  if (!https && !(opts.allow_plain_http && url.rfind("http://", 0) == 0))
    return make_error("diagnostics endpoint must be https");
  // Reports go to the build's own endpoint, never to a URL the page chose.
  if (opts.allowed_url.empty() || url != opts.allowed_url)
    return make_error("diagnostics endpoint is not the configured one");
  std::string body = json::dump(payload);
  // The limit is on the serialized bytes: 65,536 pass and 65,537 do not.
  if (body.size() > 65'536) return make_error("diagnostic payload too large");
  bool crash = payload.is_object() && payload.contains("kind") && payload["kind"].is_string() &&
               payload["kind"].get<std::string>() == "crash";
  auto op = netmeter::op_begin(crash ? netmeter::Purpose::crash_report : netmeter::Purpose::usage_stats,
                               netmeter::host_of(url));
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"content-type", "application/json"}};
  req.body = body;
  req.user_agent.clear();
  req.connect_timeout_ms = 8000;
  req.total_timeout_ms = 8000;
  // A redirect could carry the report to a host that was not checked, so a 3xx answer counts as a
  // failure.
  req.follow_redirects = false;
  http::ResponseHead head;
  auto r = http::stream(
      req, [&](const http::ResponseHead& h) { head = h; return ok(); },
      [](std::string_view) { return ok(); });
  if (!r.ok()) {
    diagnostics::record_app_error("diagnostics-send", "http error: " + r.error().chain());
    op.finish(std::nullopt, std::nullopt);
    return false;
  }
  bool success = head.status >= 200 && head.status <= 299;
  if (!success) log("[diagnostics] ", "endpoint returned {}", head.status_text());
  // A refused status is metered too, since the report was sent; a failed transfer is closed
  // without sizes.
  op.finish(body.size(), head.content_length);
  return success;
}

}  // namespace tq::app::diagnostics_upload
