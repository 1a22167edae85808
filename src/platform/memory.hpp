#pragma once
// The machine's total and available memory. On Linux both come from /proc/meminfo
// (MemTotal and MemAvailable: what can be given to applications without swapping).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace tq::memory {

struct MemoryFigures {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  bool operator==(const MemoryFigures&) const = default;
};

class MemoryProbe {
 public:
  virtual ~MemoryProbe() = default;
  // Fresh figures; nothing when they cannot be read.
  virtual std::optional<MemoryFigures> read() = 0;
};

// The MemTotal and MemAvailable lines of a meminfo text (values in kB); nothing when either
// is missing or malformed.
std::optional<MemoryFigures> parse_meminfo(std::string_view text);

// Reads the file at `path` on every call.
std::unique_ptr<MemoryProbe> proc_meminfo_probe(std::filesystem::path path = "/proc/meminfo");

}  // namespace tq::memory
