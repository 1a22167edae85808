/*
 * Checks the line-based journals for errors and activation events, and the capped append used on
 * journal files. The fixture points the process-wide logs folder at a temporary folder, the tests
 * record entries or call append_capped_line directly, and then the files are read back as lines
 * and parsed as JSON. Text limits are tested at the limit and one past it, and the size cap at the
 * exact byte and one over. The remaining tests cover a logs folder that is not set, damaged lines
 * and appends from several threads.
 */
#include "core/diagnostics.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

using namespace tq;
using namespace tq::diagnostics;
using tq::testing::TempDir;

namespace {

class Journals : public ::testing::Test {
 protected:
  void SetUp() override { reset_logs_dir_for_testing(dir.path()); }
  void TearDown() override { reset_logs_dir_for_testing(std::nullopt); }
  std::vector<std::string> lines(const std::string& name) {
    std::vector<std::string> out;
    auto t = fs::read_file(dir / name);
    // A missing file gives no lines, which lets a test count them without a special case. last()
    // calls back() on the result, so it needs a journal with at least one line.
    if (!t.ok()) return out;
    for (auto l : split_lines(*t)) out.emplace_back(l);
    return out;
  }
  Json last(const std::string& name) { return json::parse_strict(lines(name).back()).value(); }
  TempDir dir;
};

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// A file of exactly `bytes` bytes made of `count` newline-ended lines.
std::string file_of(size_t bytes, size_t count) {
  std::string s;
  const size_t each = bytes / count;
  for (size_t i = 0; i + 1 < count; ++i) {
    std::string l = "{\"n\":" + std::to_string(i) + "}";
    // Pads with spaces, which JSON allows after a value, so the line still parses. One byte is
    // left for the newline.
    l.resize(each - 1, ' ');
    s += l + "\n";
  }
  std::string l = "{\"n\":" + std::to_string(count - 1) + "}";
  // The last line takes up the remainder of the division. For 524,289 bytes in 3,000 lines, 2,999
  // lines of 174 bytes leave 2,463 for it.
  l.resize(bytes - s.size() - 1, ' ');
  return s + l + "\n";
}

}  // namespace

TEST(Truncate, ByCharactersNotBytes) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  };
  // The ellipsis is added on top of the limit: "abcd" cut at 3 becomes four characters. The 2,000
  // euro signs take 6,000 bytes and still stay whole.
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9\u2026"},
      {repeat("\u20ac", 2000), 2000, repeat("\u20ac", 2000)},
      {repeat("x", 2001), 2000, repeat("x", 2000) + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.in, c.limit), c.out) << c.in.size();
}

TEST_F(Journals, AppErrorCutsJournalsAndLogsOneLine) {
  const std::string source = repeat("s", 41);
  const std::string message = "line one\nline two\r\n[app-error] forged: x";
  ::testing::internal::CaptureStderr();
  record_app_error(source, message);
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string cut = repeat("s", 40) + "\u2026";
  // Line breaks are written as visible escapes on stderr, so a message cannot start a second line
  // that looks like another entry. The journal keeps the message unchanged.
  EXPECT_EQ(err, "[app-error] " + cut + ": line one\\nline two\\r\\n[app-error] forged: x\n");
  auto j = last(kErrorsFile);
  EXPECT_EQ(j["source"], cut);
  EXPECT_EQ(j["message"], message);
  EXPECT_TRUE(j["ts_ms"].is_number_unsigned());
  EXPECT_EQ(lines(kErrorsFile).size(), 1u);
  // Shows that keys keep their insertion order; sorted by name, "message" would come first.
  EXPECT_EQ(std::string(j.begin().key()), "ts_ms");

  ::testing::internal::CaptureStderr();
  record_app_error("a", repeat("\u20ac", 2000));
  EXPECT_EQ(last(kErrorsFile)["message"], repeat("\u20ac", 2000));
  record_app_error("a", repeat("m", 2001));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(last(kErrorsFile)["message"], repeat("m", 2000) + "\u2026");
}

TEST_F(Journals, ActivationAllowlist) {
  EXPECT_EQ(activation_allowlist().size(), 26u);
  EXPECT_TRUE(record_activation_event("app_first_open", std::nullopt).ok());
  auto j = last(kActivationFile);
  EXPECT_TRUE(j["detail"].is_null());
  EXPECT_EQ(j["event"], "app_first_open");
  EXPECT_TRUE(record_activation_event("retro_capture_used", repeat("d", 121)).ok());
  EXPECT_EQ(last(kActivationFile)["detail"], repeat("d", 120) + "\u2026");

  // Matching is case-sensitive. The refusal must come before any write, as the count of two lines
  // at the end shows.
  auto refused = record_activation_event("APP_FIRST_OPEN", std::string("x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "event 'APP_FIRST_OPEN' is not on the telemetry allowlist");
  EXPECT_EQ(lines(kActivationFile).size(), 2u);
}

TEST_F(Journals, NothingWrittenBeforeLogsFolderIsKnown) {
  reset_logs_dir_for_testing(std::nullopt);
  ::testing::internal::CaptureStderr();
  record_app_error("audio-capture", "boom");
  // The stderr line does not depend on the logs folder; only the journal entry is skipped.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[app-error] audio-capture: boom\n");
  EXPECT_TRUE(record_activation_event("app_first_open", std::nullopt).ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_TRUE(recent_errors().empty());
  // Set once: the first value sticks.
  EXPECT_TRUE(set_logs_dir(dir.path()));
  EXPECT_FALSE(set_logs_dir("/elsewhere"));
  EXPECT_EQ(logs_dir(), dir.path());
}

TEST_F(Journals, TrimsOnlyAboveTheCap) {
  struct Case {
    size_t bytes;
    size_t lines_before;
    size_t keep;
    size_t lines_after;
  };
  // The size before the append decides: a file exactly at the cap grows past it untouched. The
  // third case stays above the cap, because fewer than 200 lines exist and none is dropped.
  const Case cases[] = {
      {524'288, 3000, 200, 3001},   // exactly at the cap: untouched
      {524'289, 3000, 200, 201},    // one byte over: last 200 kept, then the new line
      {524'289, 150, 200, 151},     // fewer lines than kept
      {524'289, 3000, 1000, 1001},  // the ledger's count
  };
  for (const auto& c : cases) {
    auto p = dir / "j.jsonl";
    std::string before = file_of(c.bytes, c.lines_before);
    ASSERT_EQ(before.size(), c.bytes);
    ASSERT_TRUE(fs::write_file_atomic(p, before).ok());
    append_capped_line(p, "{\"new\":true}", c.keep);
    auto after = lines("j.jsonl");
    ASSERT_EQ(after.size(), c.lines_after) << c.bytes << " " << c.keep;
    EXPECT_EQ(after.back(), "{\"new\":true}");
    if (c.lines_after < c.lines_before) {
      auto all = split_lines(before);
      // The first kept line is the one `keep` places from the end, for example all[2800] of 3,000.
      // This holds because the final newline adds no empty piece.
      EXPECT_EQ(after.front(), all[all.size() - c.keep]);
    }
  }
}

TEST_F(Journals, TrimDropsCarriageReturnsAndSkipsInvalidUtf8) {
  auto p = dir / "crlf.jsonl";
  std::string crlf;
  while (crlf.size() <= kCapBytes) crlf += "{\"a\":1}\r\n";
  crlf += "tail";  // unterminated last piece counts as a line
  ASSERT_TRUE(fs::write_file_atomic(p, crlf).ok());
  append_capped_line(p, "x", 3);
  // Trimming rewrites the kept lines with plain newlines and ends the open last piece, so the new
  // line does not run into it.
  EXPECT_EQ(fs::read_file(p).value(), "{\"a\":1}\n{\"a\":1}\ntail\nx\n");

  auto bad = dir / "bad.jsonl";
  std::string invalid(kCapBytes + 10, 'a');
  // The byte 0xff cannot occur in UTF-8. The file is over the cap but is not trimmed; it grows by
  // 2 bytes, the "x" and its newline.
  invalid[5] = '\xff';
  ASSERT_TRUE(fs::write_file_atomic(bad, invalid).ok());
  append_capped_line(bad, "x", 3);
  EXPECT_EQ(fs::read_file(bad)->size(), invalid.size() + 2);
}

TEST_F(Journals, ConcurrentAppendsAcrossATrimLoseNothing) {
  auto p = dir / "c.jsonl";
  // Starts 100 bytes below the cap, so a trim falls due after a few of the 200 short appends,
  // while the threads are competing. Keeping 1,000 lines leaves room for all the new ones.
  ASSERT_TRUE(fs::write_file_atomic(p, file_of(kCapBytes - 100, 1000)).ok());
  std::vector<std::thread> ts;
  // The thread number is captured by value, because the loop changes it while earlier threads are
  // still running.
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        append_capped_line(p, "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}", 1000);
    });
  for (auto& t : ts) t.join();
  // Each line whole; the 200 new lines all present after the old tail.
  int fresh = 0;
  for (const auto& l : lines("c.jsonl")) {
    auto j = json::parse_strict(l);
    ASSERT_TRUE(j.ok()) << l;
    if (j->contains("t")) ++fresh;
  }
  EXPECT_EQ(fresh, 200);
}

TEST_F(Journals, RecentErrorsSkipsBrokenLinesKeepsOrder) {
  std::string text;
  for (int i = 0; i < 30; ++i) {
    if (i == 12 || i == 20 || i == 29) text += (i == 20 ? "{\"ts_ms\":1,\"source\":\"x\"}" : "not json");
    else text += json::dump(to_json(ErrorEntry{static_cast<uint64_t>(i), "s", "m"}));
    text += "\n";
  }
  ASSERT_TRUE(fs::write_file_atomic(dir / kErrorsFile, text).ok());
  auto got = recent_errors();
  // The window is the last 20 lines, 10 to 29, taken before parsing. Three of them are broken,
  // which leaves 17; older lines do not fill the gaps.
  ASSERT_EQ(got.size(), 17u);
  EXPECT_EQ(got.front().ts_ms, 10u);
  EXPECT_EQ(got.back().ts_ms, 28u);
}
