/*
 * Starts a dbus-daemon from a permissive configuration written into a new temporary folder, and
 * keeps the address and pid it prints. The constructor exports that address, and helper scripts
 * forked later inherit it, so a caller constructs the object, checks ok(), then calls
 * run_python(). Each helper signals through a pipe that it is up. The destructor ends the helpers
 * and the daemon and deletes the folder. The watcher script at the end is one such helper: it
 * prints "ready" once it owns its bus name.
 */
#pragma once
// A D-Bus session bus of the test's own, so fakes on it (a status-notifier host, a file
// manager, an activatable service) touch no other test. Must be made before the process
// first talks to the session bus: it points DBUS_SESSION_BUS_ADDRESS at itself.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tq::test {

struct PrivateBus {
  std::filesystem::path dir;
  std::string address;
  pid_t pid = -1;
  std::vector<pid_t> helpers;

  // `activatable`: names the bus can start on demand (with a program that does nothing).
  explicit PrivateBus(const std::vector<std::string>& activatable = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tq-bus-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs the writable string.
    dir = mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir / "services");
    // /bin/true exits without claiming the name, so the name is listed as activatable but gets no
    // owner.
    for (const auto& n : activatable)
      std::ofstream(dir / "services" / (n + ".service")) << "[D-BUS Service]\nName=" << n << "\nExec=/bin/true\n";
    // With unix:dir= the daemon picks the socket's name itself, so the address is known only once
    // it is printed.
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
           "<listen>unix:dir=" << dir.string() << "</listen><servicedir>" << (dir / "services").string()
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
    // --fork lets the launching command return while the daemon runs on. The daemon is then no
    // child of this process, so its pid has to be printed too, on the line after the address.
    std::string cmd = "dbus-daemon --config-file=" + (dir / "bus.conf").string() +
                      " --fork --print-address=1 --print-pid=1 --nopidfile 2>/dev/null";
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char line[1024];
      if (std::fgets(line, sizeof line, f)) address = line;
      if (std::fgets(line, sizeof line, f)) pid = std::atoi(line);
      ::pclose(f);
    }
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
    if (ok()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  // Covers a daemon that printed nothing (pid stays -1) and a second line that is no number (atoi
  // gives 0).
  bool ok() const { return !address.empty() && pid > 0; }

  // Starts `python3 script` on this bus and waits for its first line ("ready").
  bool run_python(const std::string& script) {
    std::filesystem::path file = dir / ("helper" + std::to_string(helpers.size()) + ".py");
    std::ofstream(file) << script;
    int p[2];
    if (::pipe(p) != 0) return false;
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(p[1], 1);
      ::close(p[0]);
      ::close(p[1]);
      // Debian's own interpreter has the GLib bindings.
      ::execl("/usr/bin/python3", "python3", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(p[1]);
    if (child < 0) {
      ::close(p[0]);
      return false;
    }
    // Recorded before the wait, so the destructor also ends a helper that never reports ready.
    helpers.push_back(child);
    char buf[16] = {};
    // Blocks until the helper prints or exits. The parent's write end is already closed, so an
    // early exit reads as 0 bytes and returns false instead of hanging.
    ssize_t n = ::read(p[0], buf, sizeof buf - 1);
    ::close(p[0]);
    return n > 0 && std::string(buf).rfind("ready", 0) == 0;
  }

  ~PrivateBus() {
    for (pid_t h : helpers) {
      ::kill(h, SIGKILL);
      ::waitpid(h, nullptr, 0);
    }
    // Signalled but not waited for: the daemon is not our child.
    if (pid > 0) ::kill(pid, SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A status-notifier host's watcher: takes every item that registers.
inline constexpr const char* kStatusNotifierWatcher = R"PY(
from gi.repository import Gio, GLib
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""
items = []
def call(conn, sender, path, iface, method, params, inv):
    if method == "RegisterStatusNotifierItem":
        items.append(params.unpack()[0])
        inv.return_value(None)
        conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (items[-1],)))
    else:
        inv.return_value(None)
def prop(conn, sender, path, iface, name):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[name]
def bus(conn, name):
    conn.register_object("/StatusNotifierWatcher", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], call, prop, None)
Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", 0, bus, lambda c, n: print("ready", flush=True), None)
GLib.MainLoop().run()
)PY";

}  // namespace tq::test
