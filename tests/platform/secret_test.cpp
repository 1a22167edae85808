// The keyring layer against a real Secret Service: a private D-Bus session with its own
// unlocked GNOME Keyring in a temporary home, started for this test and gone with it.
#include "platform/secret.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tq::secret {
namespace {

namespace stdfs = std::filesystem;

// Set only in the environment built below; it tells the second copy of this program that it is
// inside the private session.
constexpr const char* kInside = "TQ_KEYRING_SESSION";
// Must equal the exit code in the shell script below. It separates a keyring that couldn't start,
// which skips the test, from failed checks.
constexpr int kNoKeyring = 77;

// Searches PATH as a shell does, except that empty entries are passed over. An unset PATH finds
// nothing.
bool on_path(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  for (std::string dir; std::getline(ss, dir, ':');)
    if (!dir.empty() && ::access((stdfs::path(dir) / prog).c_str(), X_OK) == 0) return true;
  return false;
}

// The checks themselves, run inside the private session.
void store_read_replace_delete() {
  auto store = libsecret_store("com.tarnquill.app.oauth.test", std::chrono::seconds(10));
  const std::string acct = "google:ada@olvik.com";
  ASSERT_TRUE(store->entry(acct).ok());
  // An account name is required; the line above shows that an entry needs no stored secret to be
  // valid.
  EXPECT_FALSE(store->entry("").ok());
  EXPECT_FALSE(store->load(acct).ok()) << "nothing stored yet";

  Status saved = store->save(acct, "1//0refresh-token");
  ASSERT_TRUE(saved.ok()) << saved.error().chain();
  EXPECT_EQ(store->load(acct).value(), "1//0refresh-token");
  ASSERT_TRUE(store->save(acct, "1//0second").ok());
  EXPECT_EQ(store->load(acct).value(), "1//0second") << "replaced, not added beside";
  // A second account under the same service, to show at the end that removing the first leaves it
  // alone.
  ASSERT_TRUE(store->save("google:bo@olvik.com", "other").ok());

  auto other_service = libsecret_store("com.tarnquill.app.oauth.elsewhere");
  EXPECT_FALSE(other_service->load(acct).ok()) << "items are kept per service";

  // The value tells whether something was deleted: true the first time, false once the item is
  // gone.
  EXPECT_TRUE(store->remove(acct).value());
  EXPECT_FALSE(store->remove(acct).value()) << "a missing item is no failure";
  EXPECT_FALSE(store->load(acct).ok());
  EXPECT_EQ(store->load("google:bo@olvik.com").value(), "other");
}

// Runs twice. The outer run builds a clean environment and starts this same program under
// dbus-run-session; the inner run finds kInside set, does the checks and returns. Without that
// early return, each run would start another.
TEST(SecretStoreReal, StoreReadReplaceDelete) {
  if (std::getenv(kInside)) {
    store_read_replace_delete();
    return;
  }
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon"))
    GTEST_SKIP() << "no dbus-run-session or gnome-keyring-daemon: the real keyring is not tested";

  std::string tmpl = (stdfs::temp_directory_path() / "tq-keyring-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl with the final name, so it needs the string's writable
  // buffer.
  const stdfs::path home = mkdtemp(tmpl.data());
  stdfs::create_directories(home / "run");
  // The XDG rules require a runtime directory that its owner alone can access.
  stdfs::permissions(home / "run", stdfs::perms::owner_all);
  const stdfs::path log = home / "out.log";

  // The daemon starts with its login keyring created and unlocked and ends with the session's bus.
  const std::string script =
      "printf 'tq-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77; "
      "exec \"$0\" --gtest_filter=SecretStoreReal.StoreReadReplaceDelete";
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    // These would lead the session to the user's own home, bus or display. The "=" is part of the
    // match, so a longer name that begins the same way is kept.
    for (const char* drop : {"HOME=", "XDG_DATA_HOME=", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY="})
      if (v.rfind(drop, 0) == 0) v.clear();
    if (!v.empty()) env_store.push_back(v);
  }
  env_store.push_back("HOME=" + home.string());
  env_store.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env_store.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  env_store.push_back(std::string(kInside) + "=1");
  std::vector<char*> envp;
  // Pointers are taken only after the last push_back, since growing the vector would move the
  // strings and leave them dangling.
  for (auto& v : env_store) envp.push_back(v.data());
  envp.push_back(nullptr);

  // The arguments after the script of sh -c begin with $0, so this path is what the script's exec
  // runs.
  std::string self = stdfs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {"dbus-run-session", "--", "/bin/sh", "-c", script, self};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open above, since it copies descriptor 1 and so sends stderr to the same log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // A group of its own, so a hung session can be ended whole.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // 0 makes a new group whose id is the child's pid, which is what lets the kill below address the
  // group as -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "dbus-run-session", &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  int status = 0;
  bool ended = false;
  // Polls 600 times at 100 ms, about 60 s in all, because waitpid has no time limit of its own.
  for (int i = 0; i < 600 && !ended; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) ended = true;
    else ::usleep(100'000);
  }
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the keyring session did not end within 60 s";
  // The log lies inside home, so it is read before the directory is removed.
  std::ifstream in(log);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With an error code, a failed cleanup doesn't throw and hide the test's result.
  std::error_code ec;
  stdfs::remove_all(home, ec);
  // The exit code read below has a meaning only if the process exited by itself and wasn't ended
  // by a signal.
  ASSERT_TRUE(WIFEXITED(status)) << out;
  if (WEXITSTATUS(status) == kNoKeyring) GTEST_SKIP() << "gnome-keyring-daemon could not start: " << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  // Exit code 0 alone isn't enough: gtest also returns it when the test was skipped or the filter
  // matched nothing.
  EXPECT_NE(out.find("[       OK ] SecretStoreReal.StoreReadReplaceDelete"), std::string::npos) << out;
}

}  // namespace
}  // namespace tq::secret
