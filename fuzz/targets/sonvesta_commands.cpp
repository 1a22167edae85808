// The helper's standard input: whatever bytes the application (or anything holding the
// pipe) writes, cut into reads at arbitrary points.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>

#include "commands.hpp"

using namespace tq::sonvesta;

namespace {

class ChunkInput : public CommandInput {
 public:
  explicit ChunkInput(FuzzedDataProvider& fdp) : fdp_(fdp) {}
  // One integer taken from the input picks a read length of 1 to 8192 bytes, capped by the
  // caller's buffer, so line ends and multi-byte characters can fall on either side of a read.
  std::size_t read_some(char* buf, std::size_t size) override {
    if (fdp_.remaining_bytes() == 0) return 0;
    std::size_t want = fdp_.ConsumeIntegralInRange<std::size_t>(1, 8192);
    std::string bytes = fdp_.ConsumeBytesAsString(std::min(want, size));
    // Drawing the length can use up the last bytes; 0 then ends the loop in readCommands.
    if (bytes.empty()) return 0;
    std::memcpy(buf, bytes.data(), bytes.size());
    return bytes.size();
  }

 private:
  FuzzedDataProvider& fdp_;
};

class NullOutput : public Output {
 public:
  void write_stdout(const void*, std::size_t) override {}
  void write_stderr(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view whole(reinterpret_cast<const char*>(data), size);
  // normalize_command requires valid UTF-8, so the check guards the direct call.
  if (is_valid_utf8(whole)) (void)normalize_command(whole);
  FuzzedDataProvider fdp(data, size);
  ChunkInput in(fdp);
  NullOutput out;
  int restarts = 0;
  readCommands(in, out, [&] { ++restarts; });
  return 0;
}
