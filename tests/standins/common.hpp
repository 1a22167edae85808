#pragma once
// Shared bits of the stand-in helper programs: each takes its scenario from environment
// variables and exits with kProtocolViolation (after a line on stderr) when what it was sent
// breaks the protocol, so a test sees the fault as a failed run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace standin {

inline constexpr int kProtocolViolation = 97;

inline std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

inline long env_long(const char* name, long fallback) {
  auto v = env(name);
  return v ? std::strtol(v->c_str(), nullptr, 10) : fallback;
}

[[noreturn]] inline void violation(const std::string& program, const std::string& why) {
  std::fprintf(stderr, "%s standin: protocol violation: %s\n", program.c_str(), why.c_str());
  std::fflush(stderr);
  std::_Exit(kProtocolViolation);
}

inline void write_fd(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

inline std::string read_all_fd(int fd) {
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

inline void append_log(const char* var, const std::string& line) {
  if (auto path = env(var)) std::ofstream(*path, std::ios::app) << line << "\n";
}

inline void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace standin
