/*
 * Checks how total and available memory are taken from text in the /proc/meminfo format, first
 * with parse_meminfo on fixed strings, then with a probe that reads a file. The probe is given a
 * temporary path so its contents can be changed between reads. Figures come in kB and are returned
 * in bytes.
 */
#include "platform/memory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace tq {
namespace {

using memory::MemoryFigures;

TEST(Meminfo, ParsesTotalAndAvailable) {
  struct Case {
    const char* name;
    const char* text;
    // Both figures or nothing: a missing or unreadable one leaves no value.
    std::optional<MemoryFigures> want;
  };
  const Case cases[] = {
      {"usual", "MemTotal:       16303380 kB\nMemFree:         1234 kB\nMemAvailable:    8000000 kB\n",
       MemoryFigures{16303380ull * 1024, 8000000ull * 1024}},
      {"order and tabs", "MemAvailable:\t10 kB\nMemTotal: 20 kB", MemoryFigures{20 * 1024, 10 * 1024}},
      {"no MemAvailable", "MemTotal: 20 kB\nMemFree: 10 kB\n", std::nullopt},
      {"prefix is not the key", "MemTotalX: 5 kB\nMemTotal: 20 kB\nMemAvailable: 1 kB\n", MemoryFigures{20 * 1024, 1024}},
      {"not a number", "MemTotal: lots kB\nMemAvailable: 1 kB\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(memory::parse_meminfo(c.text), c.want) << c.name;
}

TEST(Meminfo, ProbeReadsTheFileEveryTime) {
  auto path = std::filesystem::temp_directory_path() / ("tq-meminfo-" + std::to_string(::getpid()));
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the next read.
  auto write = [&](const char* s) { std::ofstream(path, std::ios::trunc) << s; };
  auto probe = memory::proc_meminfo_probe(path);
  write("MemTotal: 100 kB\nMemAvailable: 50 kB\n");
  // 100 kB becomes 100 * 1024 = 102400 bytes.
  EXPECT_EQ(probe->read(), (MemoryFigures{102400, 51200}));
  write("MemTotal: 100 kB\nMemAvailable: 5 kB\n");
  EXPECT_EQ(probe->read(), (MemoryFigures{102400, 5120}));
  std::filesystem::remove(path);
  // A file that has gone gives no value, not the figures read last.
  EXPECT_EQ(probe->read(), std::nullopt);
  EXPECT_TRUE(memory::proc_meminfo_probe()->read().has_value());  // the real /proc/meminfo
}

}  // namespace
}  // namespace tq
