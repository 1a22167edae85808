/*
 * Reads other programs' accessible elements over D-Bus with blocking calls. The session bus tells
 * the address of the accessibility bus, and both connections are opened on first need, kept, and
 * replaced once found closed. application() asks the registry for the element of one process;
 * string_attr() and children() then address later calls with the bus name and path held in each
 * node. One mutex guards the two connections, so requests on a backend run one at a time, and
 * failed reads come back as null, none or empty.
 */
#include "platform/accessibility.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/child.hpp"

namespace tq::accessibility {

namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr int kSessionTimeoutMs = 1000;

// An element's D-Bus address: the owning program's bus name and the object path within it. It
// holds no connection, so dropping a node makes no D-Bus call.
struct AtspiNode final : Node {
  AtspiNode(std::string b, std::string p) : bus(std::move(b)), path(std::move(p)) {}
  std::string bus, path;
};

// Takes over one reference, which may be null, and gives it back at scope end; copying is barred
// because two owners would release it twice.
struct VariantPtr {
  GVariant* v = nullptr;
  explicit VariantPtr(GVariant* x) : v(x) {}
  ~VariantPtr() {
    if (v) g_variant_unref(v);
  }
  VariantPtr(const VariantPtr&) = delete;
  VariantPtr& operator=(const VariantPtr&) = delete;
  explicit operator bool() const { return v != nullptr; }
};

bool on_path(const std::string& name) {
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Public methods that use a connection take mu_ once; the helpers ending in _locked, and call(),
// rely on it being held, since std::mutex cannot be taken again by the same thread.
class AtspiBackend final : public Backend {
 public:
  explicit AtspiBackend(std::optional<std::string> session_address) : fixed_session_(std::move(session_address)) {}
  ~AtspiBackend() override {
    if (a11y_) g_object_unref(a11y_);
    if (session_) g_object_unref(session_);
  }

  bool trusted() override {
    std::lock_guard<std::mutex> lk(mu_);
    GDBusConnection* s = session_locked();
    if (!s) return false;
    VariantPtr r(call(s, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
                      kSessionTimeoutMs));
    if (!r) return false;
    GVariant* inner = nullptr;
    // The reply wraps the value in a variant; unpacking gives a new reference, which the second
    // VariantPtr releases.
    g_variant_get(r.v, "(v)", &inner);
    VariantPtr in(inner);
    bool enabled = in && g_variant_is_of_type(in.v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(in.v);
    return enabled && a11y_locked() != nullptr;
  }

  // The inner scope frees mu_ before trusted() takes it again. The reply to Set is not looked at,
  // because trusted() reads the property back and so gives the real outcome.
  bool prompt() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (GDBusConnection* s = session_locked()) {
        VariantPtr r(call(s, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                          g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                          nullptr, kSessionTimeoutMs));
      }
    }
    return trusted();
  }

  Status open_settings() override {
    // The settings program of the desktop in use, where one is installed.
    const std::vector<std::vector<std::string>> candidates = {
        {"gnome-control-center", "universal-access"},
        {"systemsettings", "kcm_access"},
        {"mate-at-properties"},
        {"xfce4-accessibility-settings"},
    };
    for (const auto& argv : candidates) {
      // The first installed program decides: if starting it fails, that error is returned and the
      // later candidates are not tried.
      if (!on_path(argv[0])) continue;
      platform::ChildOptions o;
      o.in = o.out = o.err = platform::Stdio::Null;
      auto c = platform::Child::spawn(argv, o);
      if (!c.ok()) return std::move(c).error();
      c->reap_in_background();
      return ok();
    }
    return make_error("no accessibility settings program found on this desktop");
  }

  NodeRef application(pid_t pid) override {
    std::lock_guard<std::mutex> lk(mu_);
    GDBusConnection* bus = a11y_locked();
    if (!bus) return nullptr;
    VariantPtr r(call(bus, kRegistry, kRootPath, kAccessible, "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"),
                      kCallTimeoutMs));
    if (!r) return nullptr;
    GVariantIter* it = nullptr;
    g_variant_get(r.v, "(a(so))", &it);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    NodeRef found;
    // The & formats lend strings owned by the reply, so r must live through the loop; AtspiNode
    // takes its own copies. Each child's bus name is turned into a process id by the bus daemon,
    // and the first match ends the search.
    while (!found && g_variant_iter_next(it, "(&s&o)", &name, &path)) {
      VariantPtr p(call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                        kCallTimeoutMs));
      if (!p) continue;
      guint32 got = 0;
      g_variant_get(p.v, "(u)", &got);
      if (static_cast<pid_t>(got) == pid) found = std::make_shared<AtspiNode>(name, path);
    }
    g_variant_iter_free(it);
    return found;
  }

  std::optional<std::string> string_attr(const NodeRef& node, const std::string& attr) override {
    // The cast gives null for an empty reference and for another backend's node, so both read as
    // absent.
    auto* n = dynamic_cast<const AtspiNode*>(node.get());
    if (!n) return std::nullopt;
    std::lock_guard<std::mutex> lk(mu_);
    GDBusConnection* bus = a11y_locked();
    if (!bus) return std::nullopt;
    if (attr == "AXRole") {
      auto s = string_call(bus, *n, kAccessible, "GetRoleName", nullptr);
      if (!s) return std::nullopt;
      return ax_role_name(*s);
    }
    if (attr == "AXDescription") return property(bus, *n, "Description");
    if (attr == "AXTitle") return property(bus, *n, "Name");
    // From offset 0 to -1, which AT-SPI takes as the end, hence the whole text.
    if (attr == "AXValue") return string_call(bus, *n, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1));
    return std::nullopt;
  }

  Children children(const NodeRef& node, size_t cap) override {
    Children out;
    auto* n = dynamic_cast<const AtspiNode*>(node.get());
    if (!n) return out;
    std::lock_guard<std::mutex> lk(mu_);
    GDBusConnection* bus = a11y_locked();
    if (!bus) return out;
    VariantPtr r(call(bus, n->bus.c_str(), n->path.c_str(), kAccessible, "GetChildren", nullptr,
                      G_VARIANT_TYPE("(a(so))"), kCallTimeoutMs));
    if (!r) return out;
    GVariantIter* it = nullptr;
    g_variant_get(r.v, "(a(so))", &it);
    // Counts the entries of the reply, null references and those past the cap included. With five
    // children, the first a null reference, and a cap of 3, items gets the second to fourth and
    // total is 5.
    out.total = g_variant_iter_n_children(it);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (out.items.size() < cap && g_variant_iter_next(it, "(&s&o)", &name, &path)) {
      // A null reference marks a child that is gone.
      if (std::string_view(path) == "/org/a11y/atspi/null") continue;
      out.items.push_back(std::make_shared<AtspiNode>(name, path));
    }
    g_variant_iter_free(it);
    return out;
  }

 private:
  // GDBus consumes the floating params, so callers don't free them, and turns a reply of another
  // type into an error, so callers can unpack the result by a fixed format. The caller owns the
  // returned reference; null means failure or time-out.
  GVariant* call(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* params, const GVariantType* reply, int timeout_ms) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(c, dest, path, iface, method, params, reply, G_DBUS_CALL_FLAGS_NONE,
                                              timeout_ms, nullptr, &err);
    if (err) {
      if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CLOSED)) drop_closed();
      g_error_free(err);
    }
    return r;
  }

  std::optional<std::string> string_call(GDBusConnection* bus, const AtspiNode& n, const char* iface,
                                         const char* method, GVariant* params) {
    VariantPtr r(call(bus, n.bus.c_str(), n.path.c_str(), iface, method, params, G_VARIANT_TYPE("(s)"),
                      kCallTimeoutMs));
    if (!r) return std::nullopt;
    const gchar* s = nullptr;
    g_variant_get(r.v, "(&s)", &s);
    return std::string(s ? s : "");
  }

  std::optional<std::string> property(GDBusConnection* bus, const AtspiNode& n, const char* prop) {
    VariantPtr r(call(bus, n.bus.c_str(), n.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", kAccessible, prop), G_VARIANT_TYPE("(v)"), kCallTimeoutMs));
    if (!r) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(r.v, "(v)", &inner);
    VariantPtr in(inner);
    if (!in || !g_variant_is_of_type(in.v, G_VARIANT_TYPE_STRING)) return std::nullopt;
    return std::string(g_variant_get_string(in.v, nullptr));
  }

  void drop_closed() {
    if (a11y_ && g_dbus_connection_is_closed(a11y_)) {
      g_object_unref(a11y_);
      a11y_ = nullptr;
    }
    if (session_ && g_dbus_connection_is_closed(session_)) {
      g_object_unref(session_);
      session_ = nullptr;
    }
  }

  // A private connection: the shared one would end the process when the bus goes away.
  // No auto-launch: without a session bus there is nothing to read.
  GDBusConnection* session_locked() {
    drop_closed();
    if (session_) return session_;
    std::string addr;
    // A given address wins outright, even when it is empty; otherwise the environment's address is
    // used, then the socket in the runtime directory. Empty variables count as unset.
    if (fixed_session_) {
      addr = *fixed_session_;
    } else if (const char* e = std::getenv("DBUS_SESSION_BUS_ADDRESS"); e && *e) {
      addr = e;
    } else if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
      std::error_code ec;
      std::filesystem::path sock = std::filesystem::path(rt) / "bus";
      if (std::filesystem::exists(sock, ec)) addr = "unix:path=" + sock.string();
    }
    if (addr.empty()) return nullptr;
    session_ = connect(addr);
    return session_;
  }

  // Gets the second bus's address by asking the session bus, so session_locked() comes first. A
  // failure at any step leaves a11y_ null and the next request tries again.
  GDBusConnection* a11y_locked() {
    drop_closed();
    if (a11y_) return a11y_;
    GDBusConnection* s = session_locked();
    if (!s) return nullptr;
    VariantPtr r(call(s, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                      kSessionTimeoutMs));
    if (!r) return nullptr;
    const gchar* addr = nullptr;
    g_variant_get(r.v, "(&s)", &addr);
    if (!addr || !*addr) return nullptr;
    a11y_ = connect(addr);
    return a11y_;
  }

  // Returns a reference the caller must release, or null. The message-bus flag makes GDBus perform
  // the Hello exchange, without which a bus daemon accepts no other call.
  static GDBusConnection* connect(const std::string& addr) {
    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        addr.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (err) g_error_free(err);
    if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
    return c;
  }

  std::optional<std::string> fixed_session_;
  std::mutex mu_;
  GDBusConnection* session_ = nullptr;
  GDBusConnection* a11y_ = nullptr;
};

}  // namespace

std::string ax_role_name(const std::string& r) {
  static const std::pair<const char*, const char*> kMap[] = {
      {"push button", "AXButton"}, {"toggle button", "AXCheckBox"}, {"check box", "AXCheckBox"},
      {"list", "AXList"},          {"tree", "AXOutline"},           {"label", "AXStaticText"},
      {"panel", "AXGroup"},        {"section", "AXGroup"},          {"table cell", "AXCell"},
      {"table row", "AXRow"},
  };
  // Compares whole names with case, so "push button" maps to "AXButton" but "menu item" comes back
  // as it is.
  for (const auto& [from, to] : kMap)
    if (r == from) return to;
  return r;
}

std::shared_ptr<Backend> make_atspi_backend(std::optional<std::string> session_bus_address) {
  return std::make_shared<AtspiBackend>(std::move(session_bus_address));
}

std::shared_ptr<Backend> atspi_backend() {
  // Built by the first caller, with C++ holding back threads that arrive meanwhile; no bus is
  // contacted until a method needs one.
  static std::shared_ptr<Backend> b = make_atspi_backend(std::nullopt);
  return b;
}

}  // namespace tq::accessibility
