/*
 * Checks log line formatting, environment tunables, number parsing and file helpers. The tunable
 * tests share one variable in the process environment and unset it when done. The number test also
 * switches the process to a comma-decimal locale through a guard object that puts "C" back when it
 * goes out of scope, and it skips if that locale can't be made.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq {
namespace {

TEST(Log, OneLineTagFirstBreaksEscaped) {
  EXPECT_EQ(format_log_line("[watcher] ", "tick 3"), "[watcher] tick 3\n");
  // Breaks inside the message become two-character escapes, so the only real newline is the one
  // that ends the line.
  EXPECT_EQ(format_log_line("[app-error] ", "a\nforged line\r"), "[app-error] a\\nforged line\\r\n");
}

TEST(Env, ReadAtEveryUseWithRanges) {
  setenv("TARNQUILL_TEST_TUNABLE", " 42 ", 1);
  EXPECT_EQ(env::int_in("TARNQUILL_TEST_TUNABLE", 7, 0, 100), 42);
  EXPECT_EQ(env::int_in("TARNQUILL_TEST_TUNABLE", 7, 0, 10), 7);  // out of range: default, not clamped
  setenv("TARNQUILL_TEST_TUNABLE", "4x", 1);
  EXPECT_EQ(env::int_in("TARNQUILL_TEST_TUNABLE", 7, 0, 100), 7);
  setenv("TARNQUILL_TEST_TUNABLE", "-0.25", 1);
  EXPECT_DOUBLE_EQ(env::double_in("TARNQUILL_TEST_TUNABLE", 1.0, -1.0, 0.0), -0.25);
  setenv("TARNQUILL_TEST_TUNABLE", "nan", 1);
  // NaN compares false with both bounds, so a plain "below low or above high" test would let it
  // through.
  EXPECT_DOUBLE_EQ(env::double_in("TARNQUILL_TEST_TUNABLE", 1.0, -1e9, 1e9), 1.0);
  setenv("TARNQUILL_TEST_TUNABLE", "Off", 1);
  EXPECT_EQ(env::get_bool("TARNQUILL_TEST_TUNABLE"), false);
  unsetenv("TARNQUILL_TEST_TUNABLE");
  EXPECT_FALSE(env::get("TARNQUILL_TEST_TUNABLE"));
  EXPECT_EQ(env::int_in("TARNQUILL_TEST_TUNABLE", 7, 0, 100), 7);
}

// The process under a comma-decimal numeric locale (what GTK installs for a German user),
// generated into a private folder; restored to "C" at the end.
class CommaLocale {
 public:
  // Any early return leaves ok_ false, so callers must check ok() before relying on the comma.
  CommaLocale() {
    char tmpl[] = "/tmp/tq-locale-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const std::string cmd = "localedef -i de_DE -f UTF-8 -c " + (dir_ / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
    // localedef can exit non-zero over mere warnings and still write the locale, so the folder's
    // presence decides.
    if (std::system(cmd.c_str()) != 0 && !std::filesystem::exists(dir_ / "de_DE.UTF-8")) return;
    ::setenv("LOCPATH", dir_.c_str(), 1);
    // LOCPATH has to be set by now, since setlocale looks there for the generated folder. The
    // decimal point is checked too, as a locale that loads but uses a dot would prove nothing.
    ok_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr && std::localeconv()->decimal_point[0] == ',';
  }
  ~CommaLocale() {
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
    // dir_ is empty when mkdtemp failed, and then there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

TEST(Numbers, ReadAndWrittenAlikeUnderACommaDecimalLocale) {
  CommaLocale de;
  if (!de.ok()) GTEST_SKIP() << "no de_DE locale could be generated (localedef and the locales package)";
  setenv("TARNQUILL_TEST_TUNABLE", "0.9", 1);
  // A locale-bound strtod would stop at the dot here. The default of 0.55 differs from 0.9, so a
  // fallback would show.
  EXPECT_DOUBLE_EQ(env::double_in("TARNQUILL_TEST_TUNABLE", 0.55, 0.0, 1.0), 0.9);
  unsetenv("TARNQUILL_TEST_TUNABLE");
  struct Case {
    const char* text;
    // nullopt means the text must be refused. That includes "0,9", even though the comma is the
    // active locale's decimal point.
    std::optional<double> want;
  } cases[] = {{"0.9", 0.9}, {"+2", 2.0}, {"-1e3", -1000.0}, {"0,9", std::nullopt}, {"+-1", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(text::parse_double(c.text), c.want) << c.text;
    if (c.want) { EXPECT_EQ(text::parse_float(c.text), static_cast<float>(*c.want)) << c.text; }
  }
  // Widening 0.8f directly gives about 0.8000000119; the helper must yield the double nearest to
  // the short decimal instead.
  EXPECT_EQ(json::from_f32(0.8f), 0.8);
  EXPECT_EQ(json::dump(Json(json::from_f32(0.8f))), "0.8");
}

TEST(Fs, PlainFileNames) {
  for (const char* good : {"a.wav", "session-x.json", "rec-1.wav"}) EXPECT_TRUE(fs::is_plain_file_name(good)) << good;
  for (const char* bad : {"", ".", "..", "a/b", "..\\x", "x..y", "/abs"}) EXPECT_FALSE(fs::is_plain_file_name(bad)) << bad;
  // The explicit length keeps the NUL in the name; as a C string it would be cut to "a".
  EXPECT_FALSE(fs::is_plain_file_name(std::string("a\0b", 3)));
}

TEST(Fs, AtomicWriteReplacesWholeFile) {
  char tmpl[] = "/tmp/tq-fs-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto p = dir / "f.json";
  ASSERT_TRUE(fs::write_file_atomic(p, "old").ok());
  ASSERT_TRUE(fs::write_file_atomic(p, "new contents").ok());
  EXPECT_EQ(*fs::read_file(p), "new contents");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temp left
  EXPECT_TRUE(fs::sync_parent_dir(p).ok());
  EXPECT_FALSE(fs::sync_parent_dir(dir / "no" / "x").ok());
  EXPECT_FALSE(fs::read_file(dir / "missing").ok());
  EXPECT_FALSE(fs::write_file_atomic(dir / "no" / "such" / "x", "x").ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tq
