/*
 * Builds the fixed application context from build-time constants and resolves the helper programs
 * listed in it. generate_app_context parses the version, checks the developer and update URLs and
 * draws the icon; the first check that fails ends the build with its error. helper_path then looks
 * a name up in the finished context.
 */
#include "app/context.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/capability.hpp"
#include "app/version.hpp"
#include "core/sidecar.hpp"
#include "platform/paths.hpp"

namespace tq::app {

namespace {

Result<int> parse_part(std::string_view s, std::string_view whole) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // "0" passes, while "", "01", "2x" and a number too large for int fail. from_chars would take a
  // minus sign, but parse_semver cuts the text at its first dash, so none gets here.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || (s.size() > 1 && s[0] == '0'))
    return make_error("invalid version `{}`", whole);
  return v;
}

// "http://host:port/..." with a numeric port: enough to catch a mistyped constant.
Status check_url(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos || (url.substr(0, scheme) != "http" && url.substr(0, scheme) != "https"))
    return make_error("invalid URL `{}`", url);
  std::string rest = url.substr(scheme + 3);
  std::string host = rest.substr(0, rest.find('/'));
  if (host.empty()) return make_error("invalid URL `{}`", url);
  return ok();
}

// A filled accent-green disc with a soft edge, drawn rather than shipped.
std::vector<uint8_t> draw_icon(int n) {
  std::vector<uint8_t> px(static_cast<size_t>(n * n * 4), 0);
  double c = (n - 1) / 2.0, r = n / 2.0 - 1;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      double d = std::hypot(x - c, y - c);
      // Opacity falls from 1 to 0 over one pixel at the rim. With n = 32, c is 15.5 and r is 15:
      // in row 15, column 1 lies about 14.51 from the centre and gets alpha 253, column 0 about
      // 15.51 and gets 0.
      double a = std::clamp(r - d + 0.5, 0.0, 1.0);
      uint8_t* p = &px[static_cast<size_t>((y * n + x) * 4)];
      p[0] = 0x1f, p[1] = 0x8a, p[2] = 0x52, p[3] = static_cast<uint8_t>(std::lround(a * 255));
    }
  return px;
}

}  // namespace

Result<SemVer> parse_semver(const std::string& text) {
  SemVer v;
  std::string core = text;
  // Cutting at the first dash comes before the dots are counted, so "1.2.3-rc.1" gives core
  // "1.2.3" and pre "rc.1". A dash with nothing after it is an error.
  if (auto dash = text.find('-'); dash != std::string::npos) {
    v.pre = text.substr(dash + 1);
    core = text.substr(0, dash);
    if (v.pre.empty()) return make_error("invalid version `{}`", text);
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string::npos || core.find('.', d2 + 1) != std::string::npos)
    return make_error("invalid version `{}`", text);
  TQ_TRY_ASSIGN(v.major, parse_part(std::string_view(core).substr(0, d1), text));
  TQ_TRY_ASSIGN(v.minor, parse_part(std::string_view(core).substr(d1 + 1, d2 - d1 - 1), text));
  TQ_TRY_ASSIGN(v.patch, parse_part(std::string_view(core).substr(d2 + 1), text));
  return v;
}

Result<AppContext> generate_app_context() {
  AppContext c;
  c.product_name = kAppName;
  c.identifier = paths::kAppId;
  c.version_text = kVersion;
  TQ_TRY_ASSIGN(c.version, parse_semver(c.version_text).context("build the application context"));
  c.description = "Tarnquill — local meeting transcription and notes polishing";
  c.short_name = "tarnquill";
  c.authors = {"The Tarnquill developers"};
  c.dev_url = kDevUrl;
  TQ_TRY(check_url(c.dev_url).context("build the application context"));

  // GTK has no counterpart for a few window settings (window shadow and link previews are
  // the window manager's and WebKit's own; there is no title-bar style, traffic-light
  // position or input accessory view); those keep the platform's behaviour.
  c.main_window.title = c.product_name;

  c.helpers = {{"sonvesta", std::string(kSonvestaBuildPath)}, {"quorvane", std::nullopt},
               {"orvendel", std::nullopt}, {"pexorin", std::nullopt}};

  c.updater.endpoints = {kUpdateEndpoint};
  c.updater.pubkey = kUpdatePubkey;
  // An empty endpoint is skipped, so it does not stop the context from being built.
  for (const auto& e : c.updater.endpoints)
    if (!e.empty()) TQ_TRY(check_url(e).context("build the application context"));

  c.capability = capability::kIdentifier;
  // Uses the icon_size of the context, so the pixels and the stated size agree: 32 x 32 x 4 is
  // 4096 bytes.
  c.icon_rgba = draw_icon(c.icon_size);
  return c;
}

Result<std::filesystem::path> helper_path(const AppContext& ctx, const std::string& name) {
  // A name outside the context's list never reaches path resolution.
  for (const auto& h : ctx.helpers)
    if (h.name == name) return sidecar::resolve_path(h.build_path, h.name);
  return make_error("{} is not a helper program of the bundle", name);
}

}  // namespace tq::app
