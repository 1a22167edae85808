// The helper's standard output as the application reads it: a header line, then raw f32
// samples (any bytes: a helper from another build, a dying one).
#include <fcntl.h>
#include <unistd.h>

#include "audio/sonvesta.hpp"
#include "common.hpp"

using namespace tq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto clock = std::make_shared<ManualClock>(1'700'000'000'000);
  auto dir = fuzz::scratch();
  auto in = fuzz::write_input(dir / "stream.bin", data, size);
  int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  sonvesta::ReaderArgs args;
  args.path = dir / "sys.wav";
  args.slot = std::make_shared<audio::CaptureErrorSlot>();
  args.stopping = std::make_shared<std::atomic<bool>>(true);
  args.abandon = std::make_shared<std::atomic<bool>>(false);
  args.epoch_ms = 1'700'000'000'000;
  args.clock = clock;
  (void)sonvesta::read_stream(fd, args);
  ::close(fd);
  return 0;
}
