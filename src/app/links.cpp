/*
 * Hands links and files over to the desktop, on GLib and GIO. A link passes through url_scheme,
 * which checks its shape and lower-cases its scheme, and only http and https reach the browser.
 * Revealing a file is a blocking session-bus call, and the answer's error decides between leaving
 * it to the file manager and opening the enclosing folder through the same opener as links.
 */
#include "app/links.hpp"

#include <gio/gio.h>

#include "core/oauth_util.hpp"
#include "util/log.hpp"

namespace tq::app::links {
namespace stdfs = std::filesystem;

Result<std::string> url_scheme(std::string_view url) {
  // Leading and trailing C0 controls and spaces are dropped, as URL parsing does.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  // A colon must follow at least one character: ":80" and "example.com" both end here as invalid.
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

namespace {

// The bus's answers that mean nobody serves the file-manager interface.
bool no_file_manager(const GError* e) {
  // Error codes are only meaningful within their domain, so a GIO time-out is not compared with
  // the bus codes below and counts as "somebody may be there".
  if (!e || e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_NOT_SUPPORTED:
      return true;
    default:
      return false;
  }
}

}  // namespace

Status reveal_in_file_manager(const stdfs::path& p, int timeout_ms) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symlink still counts as existing. A
  // symlink to a folder is not a directory here, and the fallback opens its parent.
  auto st = stdfs::symlink_status(p, ec);
  if (ec || !stdfs::exists(st)) return make_error("that file no longer exists");
  stdfs::path abs = stdfs::absolute(p, ec);
  // Stays true when no URI could be made or no session bus is reached, so both cases open the
  // folder.
  bool fall_back = true;
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(abs.c_str(), nullptr, &err);
  // GLib wants the error pointer null before the bus call below can fill it again.
  g_clear_error(&err);
  GDBusConnection* bus = uri ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr;
  if (bus) {
    const gchar* uris[] = {uri, nullptr};
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &err);
    g_object_unref(bus);
    if (r) g_variant_unref(r);
    // Only an error that proves nobody took the request allows the fallback; after a time-out the
    // file manager may still show its window, and a second one would open.
    fall_back = !r && no_file_manager(err);
    if (!r && !fall_back) log("[window] ", "the file manager has not answered yet: {}", err ? err->message : "");
    g_clear_error(&err);
  }
  g_free(uri);
  if (!fall_back) return ok();
  // No file manager on the bus: open the folder that holds it.
  stdfs::path folder = stdfs::is_directory(st) ? abs : abs.parent_path();
  Status opened = oauth_util::open_url(folder.string());
  if (!opened.ok()) return make_error("{}", opened.error().chain());
  return ok();
}

}  // namespace tq::app::links
