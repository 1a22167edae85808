/*
 * Checks the desktop side of the app, from links and launch at login to the tray, diagnostics
 * posting, the single instance and global shortcuts. Pure functions are compared with tables of
 * cases; the rest run in surroundings made for the test, such as a temporary home, a private bus,
 * a loopback HTTP server or a forked child. Tests that need a display or root skip themselves
 * without it. The GTK tests run posted work on their own thread, so they must pump the main loop
 * by hand before they look at a result. Process-wide settings such as PATH, the tray hooks and the
 * main window are put back at the end.
 */
#include "app/autostart.hpp"
#include "app/desktop.hpp"
#include "app/diagnostics_upload.hpp"
#include "app/links.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "app/instance.hpp"
#include "app/tray.hpp"
#include "util/random.hpp"
#include "app_fixture.hpp"
#include "app/shell_gtk.hpp"
#include "support/private_bus.hpp"
#include "core/netmeter.hpp"
#include "platform/paths.hpp"
#include "util/clock.hpp"
#include "util/fs.hpp"

namespace tq::app {
namespace {
namespace stdfs = std::filesystem;

TEST(OpenExternal, SchemesAndInvalidText) {
  struct Case {
    const char* url;
    const char* scheme;  // nullptr: "invalid URL"
  };
  const Case cases[] = {
      {"https://example.com/a?b#c", "https"}, {"HTTP://Example.com", "http"}, {"  https://x.org ", "https"},
      {"mailto:someone@example.com", "mailto"}, {"file:///etc/passwd", "file"}, {"javascript:alert(1)", "javascript"},
      {"not a url", nullptr}, {"", nullptr}, {"://x", nullptr}, {"https://", nullptr}, {"1http://x", nullptr},
  };
  for (const auto& c : cases) {
    auto s = links::url_scheme(c.url);
    if (c.scheme) {
      ASSERT_TRUE(s.ok()) << c.url;
      EXPECT_EQ(s.value(), c.scheme) << c.url;
    } else {
      ASSERT_FALSE(s.ok()) << c.url;
      EXPECT_EQ(s.error().message(), "invalid URL") << c.url;
    }
  }
  for (const char* refused : {"mailto:someone@example.com", "file:///etc/passwd"}) {
    Status st = links::open_external(refused);
    ASSERT_FALSE(st.ok());
    // The refusal quotes the parsed scheme, so the first URL gives "refusing to open scheme:
    // mailto".
    EXPECT_EQ(st.error().message(), "refusing to open scheme: " + links::url_scheme(refused).value());
  }
}

TEST(Autostart, EntryRoundTrip) {
  // Has to come first: it makes entry_path resolve under the temporary root, so the user's real
  // autostart folder is not touched.
  test::TempHome home;
  auto path = autostart::entry_path();
  EXPECT_EQ(path, home.root / "config" / "autostart" / "com.tarnquill.app.desktop");
  // The quotes keep the space in the path from splitting the command. In the file `$` has two
  // backslashes before it: reading the value as a desktop-entry string leaves one, and the Exec
  // quoting rule then turns that pair into a plain `$`.
  EXPECT_EQ(autostart::entry_text("/opt/My Apps/tarn$quill"),
            "[Desktop Entry]\nType=Application\nName=Tarnquill\nExec=\"/opt/My Apps/tarn\\\\$quill\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  // A missing entry is an ordinary "off", not an error.
  EXPECT_FALSE(autostart::is_enabled().value());
  ASSERT_TRUE(autostart::set_enabled(true).ok());
  EXPECT_TRUE(autostart::is_enabled().value());
  EXPECT_NE(fs::read_file(path).value().find("Exec=\"/"), std::string::npos);
  // The entry still exists and still says it is enabled, but Hidden=true overrules that, so
  // is_enabled has to read the text and not just look for the file.
  ASSERT_TRUE(fs::write_file_atomic(path, fs::read_file(path).value() + "Hidden=true\n").ok());
  EXPECT_FALSE(autostart::is_enabled().value());
  ASSERT_TRUE(autostart::set_enabled(false).ok());
  EXPECT_FALSE(stdfs::exists(path));
  // Turning it off again with no entry left succeeds, so callers need not check first.
  EXPECT_TRUE(autostart::set_enabled(false).ok());
}

TEST(DesktopSystem, MarkerRevealAndFreeSpace) {
  test::TempHome home;
  uint64_t free = paths::free_bytes(home.root);
  EXPECT_GT(free, 0u);
  // UINT64_MAX is the answer for a path that cannot be measured, as the next check shows, so a
  // real measurement has to stay below it.
  EXPECT_LT(free, UINT64_MAX);
  EXPECT_EQ(paths::free_bytes(home.root / "missing"), UINT64_MAX);
  EXPECT_FALSE(desktop::menu_bar_educated());
  stdfs::create_directories(home.data());
  ASSERT_TRUE(fs::write_file_atomic(home.data() / desktop::kEducatedMarker, "1").ok());
  EXPECT_TRUE(desktop::menu_bar_educated());
  // The missing file is reported with a message of its own; no file manager or opener has been set
  // up in this test.
  Status gone = links::reveal_in_file_manager(home.data() / "recordings" / "deleted.wav");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "that file no longer exists");
}

// A file manager on the bus that takes ShowItems and answers late (or never).
constexpr const char* kSlowFileManager = R"PY(
from gi.repository import Gio, GLib
XML = """<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""
def call(conn, sender, path, iface, method, params, inv):
    pass  # never answered: the caller's wait runs out
def bus(conn, name):
    conn.register_object("/org/freedesktop/FileManager1", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], call, None, None)
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", 0, bus, lambda c, n: print("ready", flush=True), None)
GLib.MainLoop().run()
)PY";

// Revealing a file first asks a file manager on the bus and falls back to opening the folder with
// xdg-open. A script of that name records the folders, so the test can tell which way was taken
// and how often.
TEST(DesktopBus, RevealOpensOneWindowAndNotificationsCountOnDemandServers) {
  test::TempHome home;
  test::PrivateBus bus({"org.freedesktop.Notifications"});
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  // A stand-in for the desktop's opener that notes each folder it is asked to open.
  stdfs::path bin = home.root / "bin";
  stdfs::create_directories(bin);
  stdfs::path opened = home.root / "opened.txt";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
  stdfs::permissions(bin / "xdg-open", stdfs::perms::owner_all);
  std::string path_was = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The script's folder goes in front, so it is found before an installed xdg-open. PATH belongs
  // to the whole process, hence the restore at the end.
  setenv("PATH", (bin.string() + ":" + path_was).c_str(), 1);
  stdfs::path file = home.root / "meeting.wav";
  std::ofstream(file) << "RIFF";
  auto opens = [&] {
    // Waits the full 500 ms instead of returning at the first entry, because the opener runs on
    // its own and the second case has to prove that nothing more arrives.
    for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto t = fs::read_file(opened);
    return t.ok() ? t.value() : std::string();
  };

  // Started on demand by the bus: present, though nobody owns the name yet.
  EXPECT_EQ(shell_gtk::notification_state(), "granted");

  struct Case {
    const char* what;
    bool file_manager;
    // The whole record so far, not what this case added. The second case expects the same single
    // line as the first, which means it added none.
    std::string opens_after;
  };
  // The order matters: the file manager started for the second row stays on the bus and would
  // answer for the first.
  const Case cases[] = {
      {"no file manager: the folder opens", false, home.root.string() + "\n"},
      {"a file manager that is slow to answer has it: nothing more opens", true, home.root.string() + "\n"},
  };
  for (const Case& c : cases) {
    if (c.file_manager) { ASSERT_TRUE(bus.run_python(kSlowFileManager)); }
    // The slow file manager never replies, so the wait runs out. That still counts as success,
    // since falling back to the folder then could open a second window.
    Status st = links::reveal_in_file_manager(file, 300);
    EXPECT_TRUE(st.ok()) << c.what << ": " << (st.ok() ? "" : st.error().chain());
    EXPECT_EQ(opens(), c.opens_after) << c.what;
  }
  setenv("PATH", path_was.c_str(), 1);
}

TEST(TrayModel, MenuTitleAndTooltip) {
  // Flattens a menu into one string: an item without an id becomes `-`, a ticked check item gets
  // `*`, and each is followed by a space, which is why the expected texts end in one.
  auto ids = [](const std::vector<tray::MenuItem>& m) {
    std::string s;
    for (const auto& i : m) s += (i.id.empty() ? "-" : i.id) + (i.kind == tray::MenuItem::Kind::check && i.checked ? "*" : "") + " ";
    return s;
  };
  // No minutes means not armed, and the three retro items are then left out altogether.
  EXPECT_EQ(ids(tray::build_menu(std::nullopt, false)),
            "tray_open tray_todos - tray_autostart tray_check_updates - tray_quit ");
  auto armed = tray::build_menu(10u, true);
  EXPECT_EQ(ids(armed), "tray_open tray_todos - tray_retro_status tray_retro_start tray_retro_disarm - "
                        "tray_autostart* tray_check_updates - tray_quit ");
  EXPECT_EQ(armed[3].title, "Duvez-Ureved: armed (last 10 min)");
  EXPECT_EQ(armed[3].kind, tray::MenuItem::Kind::disabled);
  EXPECT_EQ(armed[4].title, "Start recording with last 10 min");
  EXPECT_EQ(armed[8].title, "Check for Updates…");
  struct Case {
    bool armed;
    std::optional<uint32_t> conns;
    std::optional<std::string> title;
    std::string tooltip;
  };
  // A count of 0 and no count at all differ: 0 is shown as "0" and "no connections", while an
  // absent count leaves only the dot or no title. A count of 1 takes the singular.
  const Case cases[] = {
      {true, 2u, "● 2", "Tarnquill: 2 connections this meeting"},
      {true, std::nullopt, "●", "Tarnquill"},
      {false, 0u, "0", "Tarnquill: no connections this meeting"},
      {false, 1u, "1", "Tarnquill: 1 connection this meeting"},
      {false, std::nullopt, std::nullopt, "Tarnquill"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray::compose_title(c.armed, c.conns), c.title);
    EXPECT_EQ(tray::compose_tooltip(c.conns), c.tooltip);
  }
}

// The diagnostics endpoint on loopback.
class DiagnosticsUpload : public ::testing::Test {
 public:
  // The order matters. Binding comes before the thread so that port_ is known and url() can be
  // built, and the wait ensures the server is listening before a test posts to it or TearDown
  // stops it.
  void SetUp() override {
    netmeter::set_ledger_path(home_.root / "ledger.jsonl");
    srv_.Post("/diagnostics", [this](const httplib::Request& req, httplib::Response& res) {
      // Runs on a server thread. The tests read these fields only after the send has returned, so
      // they see a finished request.
      bodies_.push_back(req.body);
      content_type_ = req.get_header_value("content-type");
      res.status = status_;
      // Only a 200 carries a body. Its four bytes are what the ledger test expects as received;
      // the other answers count as 0.
      if (status_ == 200) res.set_content("okay", "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    opts_.allowed_url = url();
    opts_.allow_plain_http = true;
  }
  // listen_after_bind returns only once the server is stopped, so join has to come second.
  // AnswersAndLedger has already stopped it by then, and join finds a finished thread.
  void TearDown() override {
    srv_.stop();
    th_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/diagnostics"; }
  // The ledger can hold lines of other kinds; those are skipped here, so sizes and back() refer to
  // connection rows alone.
  std::vector<netmeter::LedgerRow> rows() {
    std::vector<netmeter::LedgerRow> out;
    for (auto& l : netmeter::read_ledger())
      if (auto* r = std::get_if<netmeter::LedgerRow>(&l)) out.push_back(*r);
    return out;
  }

  // Declared first and so destroyed last, after the server and its thread object.
  test::TempHome home_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
  int status_ = 204;
  std::vector<std::string> bodies_;
  std::string content_type_;
  diagnostics_upload::UploadOptions opts_;
};

TEST_F(DiagnosticsUpload, TargetAndSize) {
  Json p = {{"kind", "event"}, {"event", "x"}};
  struct Case {
    std::string url;
    bool plain_ok;
    const char* error;
  };
  // The scheme is checked before the address. Upper-case HTTPS is refused even when plain HTTP is
  // allowed, so the match is exact; only the third row gets as far as the comparison with the
  // configured endpoint.
  const Case cases[] = {
      {url(), false, "diagnostics endpoint must be https"},
      {"HTTPS://127.0.0.1/diagnostics", true, "diagnostics endpoint must be https"},
      {"https://elsewhere.example/diagnostics", true, "diagnostics endpoint is not the configured one"},
  };
  for (const auto& c : cases) {
    auto o = opts_;
    o.allow_plain_http = c.plain_ok;
    auto r = diagnostics_upload::send_diagnostic_report(c.url, p, o);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().message(), c.error) << c.url;
  }
  // A refused report never went out, so it must leave no row.
  EXPECT_TRUE(rows().empty());
  // {"content":"..."} is 14 bytes around the text.
  Json exact = {{"content", std::string(65'536 - 14, 'a')}};
  // 65,522 letters and 14 bytes of JSON make exactly 65,536, which is still allowed. One letter
  // more makes 65,537 and is refused, so the limit counts the serialized body and includes its end
  // point.
  ASSERT_EQ(json::dump(exact).size(), 65'536u);
  EXPECT_TRUE(diagnostics_upload::send_diagnostic_report(url(), exact, opts_).value());
  Json over = {{"content", std::string(65'536 - 13, 'a')}};
  EXPECT_EQ(diagnostics_upload::send_diagnostic_report(url(), over, opts_).error().message(), "diagnostic payload too large");
  // Of all the attempts only the one at the limit reached the server.
  ASSERT_EQ(bodies_.size(), 1u);
  EXPECT_EQ(content_type_, "application/json");
}

TEST_F(DiagnosticsUpload, AnswersAndLedger) {
  struct Case {
    Json payload;
    int status;
    bool want;
    const char* purpose;
  };
  // Only the kind "crash" is booked as a crash report. A kind that is not text, or a payload that
  // is not an object, is sent all the same and booked as usage.
  const Case cases[] = {
      {{{"kind", "crash"}, {"content", "boom"}}, 200, true, "crash_report"},
      {{{"kind", "event"}}, 204, true, "usage_stats"},
      {{{"kind", 3}}, 500, false, "usage_stats"},
      {Json::array({1, 2}), 204, true, "usage_stats"},
  };
  for (const auto& c : cases) {
    status_ = c.status;
    size_t before = rows().size();
    auto r = diagnostics_upload::send_diagnostic_report(url(), c.payload, opts_);
    // Two levels of result: an error means the report was not allowed to go, while a plain false
    // means it went without success, as with the 500.
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r.value(), c.want) << c.payload;
    auto all = rows();
    // One row per attempt, whatever the server answered.
    ASSERT_EQ(all.size(), before + 1) << c.payload;
    EXPECT_EQ(all.back().purpose, c.purpose);
    EXPECT_EQ(all.back().host, "127.0.0.1:" + std::to_string(port_));
    // Counts the body alone, without the HTTP headers.
    EXPECT_EQ(all.back().sent, json::dump(c.payload).size());
    EXPECT_EQ(all.back().recv, c.status == 200 ? std::optional<uint64_t>(4) : std::optional<uint64_t>(0));
    EXPECT_EQ(bodies_.back(), json::dump(c.payload));
  }
  // Nobody listens: false, one journal line, a row without counts.
  srv_.stop();
  auto r = diagnostics_upload::send_diagnostic_report(url(), Json{{"kind", "event"}}, opts_);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
  // With no connection the count is absent rather than 0, which keeps "nothing known" apart from
  // the empty answers above.
  EXPECT_FALSE(rows().back().sent.has_value());
}

// The test's thread is the toolkit's: posted work runs at once.
struct Inline final : MainThread {
  void post(std::function<void()> fn) override { fn(); }
};

// Runs the events that are ready, sleeps 2 ms and repeats until the time is up. The iteration must
// not block: with no event due it could wait past the deadline.
void spin(int ms) {
  int64_t until = mono_ms() + ms;
  while (mono_ms() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(TrayShell, IndicatorUnderXvfb) {
  if (!std::getenv("TQ_TEST_DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs the test display and D-Bus session (TQ_TEST_DISPLAY, DBUS_SESSION_BUS_ADDRESS)";
  // Unlike gtk_init, this returns false when no display can be opened instead of ending the
  // process.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  test::TempHome home;
  Inline main;
  App app(main, commands::Registry{});
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(win), gtk_label_new("page"));
  desktop::set_main_window(win);
  tray::start(app, win);
  gtk_widget_show_all(win);
  spin(300);
  // The test bus has no status-notifier host: the icon exists, but nobody shows it.
  EXPECT_FALSE(tray::retro_indicator_ready());
  // The app menu sits above the page.
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(win));
  // The window was given a bare label, so finding a box here means tray::start has wrapped the
  // page.
  ASSERT_TRUE(GTK_IS_BOX(box));
  // Launch at login from the tray: not readable counts as off, so the first click enables.
  tray::on_tray_menu_event(app, "tray_autostart");
  EXPECT_TRUE(autostart::is_enabled().value());
  tray::on_tray_menu_event(app, "tray_autostart");
  EXPECT_FALSE(autostart::is_enabled().value());
  // Without a tray to come back from, the window is minimized rather than hidden away.
  desktop::hide_main_window();
  EXPECT_TRUE(gtk_widget_get_visible(win));
  // The tray and the main-window pointer let go first, so that neither is left with a destroyed
  // widget.
  tray::stop();
  desktop::set_main_window(nullptr);
  gtk_widget_destroy(win);
}

TEST(TrayShell, ClosingWithAStatusNotifierHost) {
  if (!std::getenv("TQ_TEST_DISPLAY")) GTEST_SKIP() << "needs the test display (TQ_TEST_DISPLAY)";
  test::TempHome home;
  test::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  // The host has to be on the private bus before the tray starts looking for one. It is what lets
  // a close hide the window here, unlike in the test above.
  ASSERT_TRUE(bus.run_python(test::kStatusNotifierWatcher));
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Inline main;
  App app(main, commands::Registry{});
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(win), gtk_label_new("page"));
  desktop::set_main_window(win);
  tray::start(app, win);
  // The host is noticed through bus messages, so the loop pumps events while it waits, for at most
  // 100 rounds of 20 ms.
  for (int i = 0; i < 100 && !tray::retro_indicator_ready(); ++i) spin(20);
  ASSERT_TRUE(tray::retro_indicator_ready());

  // The first close asks the page only when it listens, and waits for it only a moment.
  enum class Page { none, takes, hangs, fails };
  struct Case {
    const char* what;
    bool listens;
    Page page;
    // The first is checked as soon as on_close_requested returns, the second once the page's time
    // to answer has passed.
    bool visible_at_once, visible_later;
  };
  // A page that takes the question keeps the window open for good. One that hangs keeps it open
  // until the time limit, and one that cannot be reached gives it up at once, as if nobody
  // listened.
  const Case cases[] = {
      {"nobody listens", false, Page::none, false, false},
      {"the page takes the question", true, Page::takes, true, true},
      {"the page hangs", true, Page::hangs, true, false},
      {"the page cannot be reached", true, Page::fails, false, false},
  };
  for (const Case& c : cases) {
    // Listeners outlive a case, so they are cleared, and the window is shown again because the
    // case before may have hidden it.
    app.page_listeners().clear();
    if (c.listens) app.page_listeners().listen(desktop::kFirstCloseEvent, 7);
    gtk_widget_show_all(win);
    int asked = 0;
    // In the hanging case `done` is dropped without a call, which leaves the time limit to hide
    // the window.
    desktop::on_close_requested(app, [&](desktop::PageAnswer done) {
      ++asked;
      if (c.page == Page::takes) done(true);
      if (c.page == Page::fails) done(false);
    });
    EXPECT_EQ(asked, c.listens ? 1 : 0) << c.what;
    EXPECT_EQ(gtk_widget_get_visible(win), c.visible_at_once) << c.what;
    spin(desktop::kPageAnswerMs + 300);
    EXPECT_EQ(gtk_widget_get_visible(win), c.visible_later) << c.what;
  }
  // Once answered, a close hides at once; the tray brings the window back.
  stdfs::create_directories(home.data());
  ASSERT_TRUE(fs::write_file_atomic(home.data() / desktop::kEducatedMarker, "1").ok());
  gtk_widget_show_all(win);
  // The listener of the last case is still registered, so the marker alone is what keeps the page
  // from being asked.
  desktop::on_close_requested(app, [](desktop::PageAnswer) { FAIL() << "not asked once answered"; });
  EXPECT_FALSE(gtk_widget_get_visible(win));
  tray::on_tray_menu_event(app, "tray_open");
  EXPECT_TRUE(gtk_widget_get_visible(win));
  tray::stop();
  desktop::set_main_window(nullptr);
  gtk_widget_destroy(win);
}

}  // namespace
}  // namespace tq::app

namespace tq::app {
namespace {

// A folder for the socket's own folder, removed afterwards.
struct InstanceDir {
  stdfs::path root = stdfs::temp_directory_path() / ("tq-instance-" + random::uuid_v4());
  // The `private` folder is not made here, so claim has to create it itself; the first test then
  // checks that only its owner may use it.
  stdfs::path sock = root / "private" / "instance.sock";
  InstanceDir() {
    stdfs::create_directories(root);
    stdfs::permissions(root, stdfs::perms::all);  // like /tmp: anyone may make a folder in it
  }
  ~InstanceDir() {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

// Polls for up to a second, because the callback runs outside the test's own flow. It accepts more
// than `want`, so an exact count needs its own check.
bool wait_for(const std::atomic<int>& n, int want) {
  for (int i = 0; i < 500 && n.load() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return n.load() >= want;
}

TEST(SingleInstance, SecondLaunchShowsTheFirst) {
  InstanceDir d;
  std::atomic<int> shown{0};
  ASSERT_TRUE(instance::claim(d.sock, [&] { ++shown; }));
  EXPECT_EQ(stdfs::status(d.sock.parent_path()).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  // The second claim fails because the first is alive, and that attempt is also what makes the
  // first one's callback run.
  EXPECT_FALSE(instance::claim(d.sock, [] {}));
  EXPECT_TRUE(wait_for(shown, 1));
  EXPECT_EQ(shown.load(), 1);
}

TEST(SingleInstance, AStaleSocketIsTakenOver) {
  InstanceDir d;
  {
    // A copy that ended without removing its socket.
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    stdfs::create_directories(d.sock.parent_path());
    // The path and its ending zero must fit sun_path, 108 bytes on Linux, so the root folder's
    // name has to stay short.
    std::strcpy(a.sun_path, d.sock.c_str());
    // The socket is bound but never listens, and closing it does not remove its file. What remains
    // is a path that refuses connections, which claim must tell from a running copy.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(s);
  }
  std::atomic<int> shown{0};
  EXPECT_TRUE(instance::claim(d.sock, [&] { ++shown; }));
  EXPECT_FALSE(instance::claim(d.sock, [] {})) << "the new listener answers";
  EXPECT_TRUE(wait_for(shown, 1));
}

// Another local user gets there first: nobody is told anything and the launch runs.
TEST(SingleInstance, AnotherUsersListenerIsNeverTold) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  InstanceDir d;
  // `ready` tells the parent that the child is listening; `heard` passes on the first byte of
  // anything the child is sent.
  int ready[2], heard[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(heard), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child drops its group before its user, since it could not change the group afterwards. It
  // leaves only through _exit or the kill below, so it never runs the rest of the test program.
  if (pid == 0) {
    // The squatter: the folder and a listener in it, as user "nobody", open to all.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    ::umask(0);
    ::mkdir(d.sock.parent_path().c_str(), 0777);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, d.sock.c_str());
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      int c = ::accept(s, nullptr, nullptr);
      char buf[8] = {};
      // Only received data counts as being told. A bare connection that is closed again reads 0
      // bytes and passes nothing on.
      if (c >= 0 && ::read(c, buf, sizeof buf) > 0) (void)!::write(heard[1], buf, 1);
      if (c >= 0) ::close(c);
    }
  }
  ::close(ready[1]);
  ::close(heard[1]);
  char r = 0;
  // The parent has closed its own write end, so if the child fails during setup this read returns
  // 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  EXPECT_TRUE(instance::claim(d.sock, [] {})) << "the launch runs on its own";
  pollfd p{heard[0], POLLIN, 0};
  // The child keeps its end of the pipe open, so 0 means 300 ms of silence and not a closed pipe.
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "the other user's listener heard from us";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(heard[0]);
}

}  // namespace
}  // namespace tq::app

#include "app/shell_gtk.hpp"

namespace tq::app {
namespace {

TEST(GlobalShortcut, AcceleratorNames) {
  using shell_ports::Shortcut;
  struct Case {
    Shortcut s;
    std::optional<std::string> want;
  };
  // Key names are matched exactly, so `KeyR` becomes `r` but `Keyr` gives nothing, and neither
  // does the numpad key. Shift is written ahead of Super whichever flag is named first.
  const Case cases[] = {
      {{shell_ports::kCtrl | shell_ports::kAlt, "KeyR"}, "<Ctrl><Alt>r"},
      {{shell_ports::kSuper | shell_ports::kShift, "Digit1"}, "<Shift><Super>1"},
      {{0, "F12"}, "F12"},
      {{shell_ports::kCtrl, "Slash"}, "<Ctrl>slash"},
      {{shell_ports::kCtrl, "Keyr"}, std::nullopt},
      {{shell_ports::kCtrl, "Numpad5"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_gtk::accelerator(c.s), c.want) << c.s.key;
}

TEST(GlobalShortcut, HotkeyUnderXvfb) {
  if (!std::getenv("TQ_TEST_DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs the test display and D-Bus session (TQ_TEST_DISPLAY, DBUS_SESSION_BUS_ADDRESS)";
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  test::TempHome home;
  struct Inline final : MainThread {
    void post(std::function<void()> fn) override { fn(); }
  } main;
  App app(main, commands::Registry{});
  auto db = db::Db::open((home.root / "q.sqlite").string());
  ASSERT_TRUE(db.ok()) << db.error().chain();
  app.manage(AppState::build(std::move(db).value()));
  shell_ports::Shortcut armed{shell_ports::kCtrl | shell_ports::kAlt, "KeyR"};
  std::vector<std::string> captures;
  // The last hook says which shortcut is armed, and the second records the reason given for each
  // capture. Both refer to locals of this test.
  tray::set_retro_hooks({[] { return std::optional<uint32_t>(); }, [&](const std::string& e) { captures.push_back(e); },
                         [] {}, [&] { return std::optional<shell_ports::Shortcut>(armed); }});
  // Counts each shortcut event, including those the tray ignores, so that `press` has something to
  // wait for in either case.
  size_t fired = 0;
  shell_gtk::KeybinderShortcuts keys([&](const shell_ports::ShortcutEvent& ev) {
    ++fired;
    tray::on_global_shortcut(app, ev);
  });
  ASSERT_TRUE(keys.register_shortcut(armed).ok());
  shell_ports::Shortcut other{shell_ports::kCtrl | shell_ports::kAlt, "KeyT"};
  ASSERT_TRUE(keys.register_shortcut(other).ok());
  // A shortcut that is already registered is refused, not silently accepted twice.
  EXPECT_FALSE(keys.register_shortcut(armed).ok());
  // `want` is the total since the start, not the number for this press. The loop runs GTK events
  // for up to 400 rounds of 5 ms, as the key arrives through them.
  auto press = [&](const char* keys_arg, size_t want) {
    ASSERT_EQ(std::system((std::string("xdotool key ") + keys_arg).c_str()), 0);
    for (int i = 0; i < 400 && fired < want; ++i) {
      while (gtk_events_pending()) gtk_main_iteration();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  press("ctrl+alt+t", 1);  // a different shortcut: nothing
  // The event has arrived by now if `press` saw the count reach 1, so an empty list means it was
  // ignored because it is not the armed shortcut.
  EXPECT_TRUE(captures.empty());
  press("ctrl+alt+r", 2);
  EXPECT_EQ(captures, std::vector<std::string>{"hotkey"});
  // The hooks hold references to `captures` and `armed`, so they are cleared before those go out
  // of scope.
  tray::set_retro_hooks({});
}

}  // namespace
}  // namespace tq::app
