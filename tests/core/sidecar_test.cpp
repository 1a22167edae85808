/*
 * Checks the lookup order for a helper executable by creating empty files in both places and
 * removing them one at a time.
 */
#include "core/sidecar.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"

using namespace tq;
using tq::testing::TempDir;

TEST(Sidecar, BuildPathFirstThenBesideTheExecutable) {
  TempDir d;
  // A random name keeps the file placed beside the test binary from clashing with a real one or
  // with a parallel run.
  const std::string name = "tq-helper-" + random::uuid_v4();
  const auto build = d / name;
  const auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
  ASSERT_TRUE(fs::write_file_atomic(build, "").ok());
  ASSERT_TRUE(fs::write_file_atomic(beside, "").ok());

  EXPECT_EQ(sidecar::resolve_path(build.string(), name).value(), build);
  std::filesystem::remove(build);
  EXPECT_EQ(sidecar::resolve_path(build.string(), name).value(), beside);
  EXPECT_EQ(sidecar::resolve_path(std::nullopt, name).value(), beside);
  std::filesystem::remove(beside);

  auto missing = sidecar::resolve_path(build.string(), name);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind(name + " sidecar not found", 0), 0u);
  EXPECT_EQ(missing.error().message().back(), '?');
}
