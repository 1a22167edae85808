/*
 * Finds the session bus address, opens a private connection and asks the bus daemon whether a name
 * is owned. Each failure on the way ends in false, so callers can't tell "no bus" from "no owner".
 */
#include "platform/session_bus.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

namespace tq::session_bus {

bool name_has_owner(const std::string& name, int timeout_ms) {
  std::string addr;
  if (const char* e = std::getenv("DBUS_SESSION_BUS_ADDRESS"); e && *e) {
    addr = e;
  } else if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    std::error_code ec;
    auto sock = std::filesystem::path(rt) / "bus";
    // Gives for example "unix:path=/run/user/1000/bus"; without the socket, addr stays empty and
    // no connection is tried.
    if (std::filesystem::exists(sock, ec)) addr = "unix:path=" + sock.string();
  }
  if (addr.empty()) return false;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      addr.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!c) return false;
  // With this on, GIO would end the process when the bus goes away.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
  // Must be a gboolean, since "(b)" writes one; it stays FALSE when the call fails or times out.
  gboolean has = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return has;
}

}  // namespace tq::session_bus
