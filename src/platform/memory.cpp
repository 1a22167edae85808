/*
 * Turns the text of a meminfo file into two byte counts. The probe reads the file anew on each
 * call and passes the text to parse_meminfo, which looks up both lines through field_kb. A failure
 * at any step gives nothing rather than a partial figure.
 */
#include "platform/memory.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "util/fs.hpp"

namespace tq::memory {

namespace {

// The kB figure of the line "Key:   123 kB", or nothing.
std::optional<uint64_t> field_kb(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The length test keeps line[key.size()] in range, and the colon test rejects longer names
    // that merely begin with the key.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':')
      continue;
    std::string_view rest = line.substr(key.size() + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    uint64_t v = 0;
    // Parsing stops at the first non-digit, so "16384000 kB" gives 16384000.
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc() || p == rest.data()) return std::nullopt;
    // Lets parse_meminfo multiply by 1024 without overflow.
    if (v > UINT64_MAX / 1024) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

class ProcMeminfoProbe final : public MemoryProbe {
 public:
  explicit ProcMeminfoProbe(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<MemoryFigures> read() override {
    auto text = fs::read_file(path_);
    if (!text) return std::nullopt;
    return parse_meminfo(*text);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::optional<MemoryFigures> parse_meminfo(std::string_view text) {
  auto total = field_kb(text, "MemTotal");
  auto avail = field_kb(text, "MemAvailable");
  if (!total || !avail) return std::nullopt;
  return MemoryFigures{*total * 1024, *avail * 1024};
}

std::unique_ptr<MemoryProbe> proc_meminfo_probe(std::filesystem::path path) {
  return std::make_unique<ProcMeminfoProbe>(std::move(path));
}

}  // namespace tq::memory
