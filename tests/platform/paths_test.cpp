/*
 * Checks where the data and config directories lie for given environment variables, and that
 * settings are read from a file in the data directory. The second test points XDG_DATA_HOME at a
 * temporary directory, so it writes to no real settings.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/settings.hpp"
#include "util/fs.hpp"

namespace tq {
namespace {

TEST(Paths, FollowXdgVariables) {
  setenv("HOME", "/home/u", 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(paths::data_dir(), "/home/u/.local/share/com.tarnquill.app");
  EXPECT_EQ(paths::config_dir(), "/home/u/.config/com.tarnquill.app");
  setenv("XDG_DATA_HOME", "/x/data", 1);
  // The XDG rules require absolute paths, so a relative one is ignored and the default under HOME
  // applies.
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  EXPECT_EQ(paths::data_dir(), "/x/data/com.tarnquill.app");
  EXPECT_EQ(paths::config_dir(), "/home/u/.config/com.tarnquill.app");
}

TEST(Settings, ReadsKeysAfreshAndToleratesBadFiles) {
  // mkdtemp writes the final name into this array, so it can't be a literal.
  char tmpl[] = "/tmp/tq-settings-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  EXPECT_FALSE(settings::read("recordingRetentionDays"));
  ASSERT_TRUE(paths::ensure_dir(paths::data_dir()).ok());
  auto file = paths::data_dir() / settings::kFileName;
  ASSERT_TRUE(fs::write_file_atomic(file, R"({"recordingRetentionDays":7})").ok());
  EXPECT_EQ(settings::read("recordingRetentionDays"), Json(7));
  ASSERT_TRUE(fs::write_file_atomic(file, R"({"recordingRetentionDays":3})").ok());
  EXPECT_EQ(settings::read("recordingRetentionDays"), Json(3));
  // Damaged JSON gives no value, and the 3 read before isn't kept.
  ASSERT_TRUE(fs::write_file_atomic(file, "{not json").ok());
  EXPECT_FALSE(settings::read("recordingRetentionDays"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tq
