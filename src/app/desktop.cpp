#include "app/desktop.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "app/lib.hpp"
#include "app/version.hpp"
#include "core/diagnostics.hpp"
#include "core/netmeter.hpp"
#include "core/oauth_util.hpp"
#include "platform/http.hpp"
#include "platform/paths.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace tq::app::desktop {
namespace stdfs = std::filesystem;

namespace {
std::atomic<GtkWidget*> g_main{nullptr};
}

void set_main_window(GtkWidget* w) { g_main = w; }

void hide_main_window() {
  log("[window] ", "hide_main_window called");
  // Hiding the only window also takes it off the taskbar and the dock.
  if (GtkWidget* w = g_main.load()) gtk_widget_hide(w);
}

void show_main_window() {
  GtkWidget* w = g_main.load();
  if (!w) return;
  gtk_widget_show(w);
  gtk_window_deiconify(GTK_WINDOW(w));
  gtk_window_present(GTK_WINDOW(w));
}

bool menu_bar_educated() {
  stdfs::path data = paths::data_dir();
  if (data.empty()) return true;
  std::error_code ec;
  return stdfs::exists(data / kEducatedMarker, ec);
}

void on_close_requested(App& app) {
  bool educated = menu_bar_educated();
  log("[window] ", "CloseRequested (educated={})", educated);
  if (educated) {
    hide_main_window();
    return;
  }
  // The front end asks whether to keep running in the tray and answers through
  // menu_bar_education_ack; an event hub has no delivery failure to report.
  app.events().emit(kFirstCloseEvent, nullptr);
}

void quit_now(int code) {
  std::fflush(stderr);
  std::fflush(stdout);
  ::_exit(code);
}

void request_menu_check(App& app) {
  show_main_window();
  app.events().emit("updater://menu-check", nullptr);
}

namespace autostart {

stdfs::path entry_path() {
  // config_dir() is the app's own folder inside $XDG_CONFIG_HOME.
  return paths::config_dir().parent_path() / "autostart" / (std::string(paths::kAppId) + ".desktop");
}

std::string entry_text(const stdfs::path& program) {
  // Quoted as desktop entries want: inside double quotes, " ` $ \ are escaped.
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string esc;  // then the value's own escaping of the backslash
  for (char c : quoted) {
    if (c == '\\') esc += "\\\\";
    else esc += c;
  }
  return "[Desktop Entry]\nType=Application\nName=" + std::string(kAppName) + "\nExec=" + esc +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<bool> is_enabled() {
  stdfs::path p = entry_path();
  std::error_code ec;
  if (!stdfs::exists(p, ec)) return ec ? Result<bool>(make_error("read {}: {}", p.string(), ec.message())) : false;
  TQ_TRY_ASSIGN(auto text, fs::read_file(p));
  return text.find("\nHidden=true") == std::string::npos &&
         text.find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
}

Status set_enabled(bool on) {
  stdfs::path p = entry_path();
  if (!on) {
    std::error_code ec;
    stdfs::remove(p, ec);
    if (ec) return make_error("remove {}: {}", p.string(), ec.message());
    return ok();
  }
  TQ_TRY_ASSIGN(auto exe, paths::executable_path());
  TQ_TRY(paths::ensure_dir(p.parent_path()));
  return fs::write_file_atomic(p, entry_text(exe));
}

}  // namespace autostart

Result<std::string> url_scheme(std::string_view url) {
  // Leading and trailing C0 controls and spaces are dropped, as URL parsing does.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return make_error("invalid URL");
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return make_error("invalid URL");
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (scheme == "http" || scheme == "https") {
    // A special scheme needs a host.
    std::string_view rest = url.substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    size_t end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host.empty() || host.front() == ':') return make_error("invalid URL");
    for (char c : host)
      if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|') return make_error("invalid URL");
  }
  return scheme;
}

Status open_external(std::string_view url) {
  TQ_TRY_ASSIGN(auto scheme, url_scheme(url));
  if (scheme != "http" && scheme != "https") return make_error("refusing to open scheme: {}", scheme);
  if (!oauth_util::open_url(url).ok()) return make_error("open browser");
  return ok();
}

Status reveal_in_file_manager(const stdfs::path& p) {
  std::error_code ec;
  auto st = stdfs::symlink_status(p, ec);
  if (ec || !stdfs::exists(st)) return make_error("that file no longer exists");
  stdfs::path abs = stdfs::absolute(p, ec);
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(abs.c_str(), nullptr, &err);
  if (uri) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus) {
      const gchar* uris[] = {uri, nullptr};
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
      g_object_unref(bus);
      if (r) {
        g_variant_unref(r);
        g_free(uri);
        return ok();
      }
    }
    g_free(uri);
  } else {
    g_clear_error(&err);
  }
  // No file manager on the bus: open the folder that holds it.
  stdfs::path folder = stdfs::is_directory(st) ? abs : abs.parent_path();
  Status opened = oauth_util::open_url(folder.string());
  if (!opened.ok()) return make_error("{}", opened.error().chain());
  return ok();
}

uint64_t disk_free_bytes() {
  stdfs::path data = paths::data_dir();
  (void)paths::ensure_dir(data);
  struct statvfs sv {};
  if (::statvfs(data.c_str(), &sv) != 0) return UINT64_MAX;
  uint64_t avail = sv.f_bavail, frsize = sv.f_frsize;
  if (frsize != 0 && avail > UINT64_MAX / frsize) return UINT64_MAX;
  return avail * frsize;
}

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
  op.finish(body.size(), head.content_length);
  return success;
}

}  // namespace tq::app::desktop
