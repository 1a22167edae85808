// The AT-SPI backend against a real browser: Debian's Chromium on the test display shows a
// local meeting page, on a D-Bus session of the test's own.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "awareness/meeting_watcher_adapters.hpp"
#include "platform/child.hpp"
#include "support/wav_bytes.hpp"
#include "util/clock.hpp"
#include "util/fs.hpp"

namespace tq::meeting_watcher {
namespace {

// The three list items cover three roster outcomes: a row with a "(You)" suffix, a plain person,
// and a row that reads as a room. The script flips the button's label every 1500 ms, so both mute
// states come round several times within the 10 s polling window at the end of the test.
const char* kPage = R"(<!doctype html><html><head><title>Meeting</title></head><body>
<button id="mic" aria-label="Turn off microphone">mic</button>
<div role="list" aria-label="Participants">
  <div role="listitem"><label>Ana Lima (You)</label></div>
  <div role="listitem"><label>Bo Chen</label></div>
  <div role="listitem"><label>Board Room 4</label></div>
</div>
<script>
  let on = true;
  setInterval(() => {
    on = !on;
    document.getElementById('mic').setAttribute('aria-label', on ? 'Turn off microphone' : 'Turn on microphone');
  }, 1500);
</script></body></html>)";

std::string chromium_path() {
  // The first path the process may execute wins. An empty string means neither exists, and the
  // test turns that into a skip instead of a failure.
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// Ends a process when the scope closes, also when an ASSERT returns early. It asks with SIGTERM,
// polls up to 50 times at 100 ms (about 5 s), then sends SIGKILL. For a process that is not a
// child of the test, waitpid gives -1, so the wait ends at once. A pid of 0 or below is left
// alone, since kill would take it as a process group.
struct Stopper {
  pid_t pid = -1;
  ~Stopper() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 50 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, WNOHANG);
    }
  }
};

TEST(AtspiBackend, ReadsAMeetingPageInChromium) {
  const char* display = std::getenv("DISPLAY");
  std::string chromium = chromium_path();
  if (!display || !*display || chromium.empty() || ::access("/usr/bin/dbus-daemon", X_OK) != 0 ||
      ::access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0)
    GTEST_SKIP() << "needs a display, chromium, dbus-daemon and at-spi2-core";

  tq::testing::TempDir dir;
  // A session bus of our own, so turning assistive technologies on touches nothing else.
  auto bus = platform::run({"env", "GSETTINGS_BACKEND=memory", "dbus-daemon", "--session", "--fork",
                            "--print-address=1", "--print-pid=1", "--nopidfile"},
                           "", 10'000);
  ASSERT_TRUE(bus.ok()) << bus.error().chain();
  std::istringstream lines(bus->out);
  std::string address;
  pid_t bus_pid = -1;
  // The daemon was told to print its address and then its pid on standard output, so two
  // whitespace-separated reads pick them up in that order.
  lines >> address >> bus_pid;
  ASSERT_FALSE(address.empty());
  Stopper bus_stop{bus_pid};

  // The backend gets the private bus address explicitly, and the same address goes into the
  // browser's environment below. If the two differed, the backend would look for the page on
  // another bus. The prompt comes before the browser starts, so the accessibility bus is already
  // up when Chromium looks for it.
  auto backend = accessibility::make_atspi_backend(address);
  ASSERT_TRUE(backend->prompt()) << "the accessibility bus did not come up";

  ASSERT_TRUE(fs::write_file_atomic(dir / "meeting.html", kPage).ok());
  platform::ChildOptions o;
  o.in = platform::Stdio::Null;
  o.out = o.err = platform::Stdio::Null;
  // NO_AT_BRIDGE is unset because it would keep the accessibility bridge off, and renderer
  // accessibility is forced so that the page's own elements are exposed, not just the window
  // frame. The profile lives in the temporary folder, so a Chromium already running under the
  // user's profile does not take over the launch.
  auto browser = platform::Child::spawn(
      {"env", "-u", "NO_AT_BRIDGE", "DBUS_SESSION_BUS_ADDRESS=" + address, "GSETTINGS_BACKEND=memory", chromium,
       "--password-store=basic", "--no-sandbox", "--no-first-run", "--disable-gpu", "--disable-background-networking",
       "--disable-component-update", "--disable-sync", "--force-renderer-accessibility",
       "--user-data-dir=" + (dir / "profile").string(), "file://" + (dir / "meeting.html").string()},
      o);
  ASSERT_TRUE(browser.ok()) << browser.error().chain();
  // Declared after the bus stopper, so it is destroyed first: the browser goes down while its bus
  // is still there, and the temporary folder with the profile is removed last.
  Stopper browser_stop{browser->pid()};

  adapters::MeetChromeAdapter meet;
  std::optional<adapters::Located> loc;
  // Chromium on a loaded machine can take well over 30 s to put a page on the bus.
  for (int64_t until = mono_ms() + 90'000; !loc && mono_ms() < until;) {
    loc = meet.locate(backend, browser->pid());
    if (!loc) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(loc) << "the page's microphone button was not found on the accessibility bus";

  std::optional<std::vector<adapters::RosterRow>> rows;
  // The list can reach the bus later than the button, so the roster is looked up again until it is
  // found. Reading stops at three rows; if time runs out, the last read is what the checks below
  // see.
  for (int64_t until = mono_ms() + 10'000; mono_ms() < until;) {
    if (!loc->roster) loc->roster = meet.locate_roster(loc->app);
    rows = meet.read_roster(*loc);
    if (rows && rows->size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(rows);
  auto clean = adapters::sanitize_roster(*rows);
  std::vector<std::string> names;
  for (const auto& r : clean.kept) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Ana Lima", "Bo Chen"}));
  EXPECT_EQ(clean.filtered, (std::vector<std::string>{"Board Room 4"}));

  // The label flips every 1.5 s: both states are read from the same element.
  bool seen[2] = {false, false};
  for (int64_t until = mono_ms() + 10'000; !(seen[0] && seen[1]) && mono_ms() < until;) {
    auto m = meet.read_mute(*loc);
    // The value is used as an index, so anything above 1 is skipped and the loop polls again.
    if (m <= 1) seen[m] = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(seen[0]);
  EXPECT_TRUE(seen[1]);
}

}  // namespace
}  // namespace tq::meeting_watcher
