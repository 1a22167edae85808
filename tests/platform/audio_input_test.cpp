// The PulseAudio host against servers that misbehave, and what it takes as the microphone.
#include "platform/audio_input.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tq::audio_input {
namespace {

// Points libpulse at another server for the test's lifetime.
class ServerOverride {
 public:
  explicit ServerOverride(const std::string& spec) {
    if (const char* was = std::getenv("PULSE_SERVER")) saved_ = was;
    ::setenv("PULSE_SERVER", spec.c_str(), 1);
  }
  ~ServerOverride() {
    if (saved_) ::setenv("PULSE_SERVER", saved_->c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(PulseHost, ASilentServerEndsTheConnectWithinItsLimit) {
  const auto dir = std::filesystem::temp_directory_path() / ("tq-silent-pulse-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto sock_path = dir / "native";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // connections are queued and never answered
  {
    ServerOverride server("unix:" + sock_path.string());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pulse_host()->default_input_device(), nullptr);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // The 5 s limit, not libpulse's own 30 s.
    EXPECT_LT(waited.count(), 10'000);
    EXPECT_GE(waited.count(), 4'000);
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
}

TEST(PulseHost, AMonitorIsNeverTheMicrophone) {
  const char* pulse = std::getenv("TQ_TEST_PULSE");
  if (!pulse || std::string(pulse) != "1") GTEST_SKIP() << "no private sound server (TQ_TEST_PULSE unset)";
  // With the null sink's monitor as the server's default source, there is no microphone.
  ASSERT_EQ(std::system("pactl set-default-source tq_null.monitor"), 0);
  EXPECT_EQ(pulse_host()->default_input_device(), nullptr);
  ASSERT_EQ(std::system("pactl set-default-source tq_mic"), 0);
  // Asked for by name, the monitor is what it is: a source to record.
  auto monitor = pulse_host("@DEFAULT_MONITOR@")->default_input_device();
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->name(), "tq_null.monitor");
}

}  // namespace
}  // namespace tq::audio_input
