/*
 * Builds the text form of capture errors and reads the system's monotonic and wall clocks as
 * nanosecond counts.
 */
#include "capture.hpp"

#include <ctime>

namespace tq::sonvesta {

std::string CaptureError::full() const {
  std::string s = "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + description + "\"";
  if (!details.empty()) s += " (" + details + ")";
  return s;
}

CaptureError no_output_device_error() { return {"sonvesta", 1, "no output devices available", ""}; }

MediaTime SystemHostClock::host_now() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds are widened to 64 bits before multiplying; the timescale of one billion makes the
  // value plain nanoseconds.
  return {static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec, 1'000'000'000};
}

int64_t SystemHostClock::wall_now_ns() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace tq::sonvesta
