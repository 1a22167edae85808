// sonvesta: streams the sound the machine plays (the monitor of the default output) as one
// channel of 32-bit floats on standard output, after a one-line header; "RESTART" on standard
// input restarts the capture, the end of standard input stops it.
#include "control.hpp"
#include "pulse_capture.hpp"

#include <csignal>
#include <cstdlib>
#include <semaphore>
#include <thread>
#include <unistd.h>

int main() {
  using namespace tq::sonvesta;
  // A write to a reader that has gone must fail as a value, not kill the process by signal.
  std::signal(SIGPIPE, SIG_IGN);

  SystemHostClock clock;
  PulseCaptureService service(clock);
  FdCommandInput input;
  FdOutput out;
  Deps deps{service, input, out, clock, [](int status) { _exit(status); }};
  const char* dryrun = std::getenv("TARNQUILL_SIDECAR_DRYRUN");

  // All control runs on one task; the main thread only waits for its outcome.
  std::binary_semaphore done(0);
  int status = 0;
  std::thread task([&] {
    status = sonvesta_main(dryrun, deps);
    done.release();
  });
  done.acquire();
  // Capture threads may still be winding down: end without running destructors.
  _exit(status);
}
