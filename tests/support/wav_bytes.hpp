#pragma once
// Byte-exact WAV files for tests: canonical headers, stale or zero sizes, extra chunks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tq::testing {

inline void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct WavFmt {
  uint16_t tag = 1;  // 1 integer PCM, 3 float
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 16;
};

// "fmt " chunk bytes (header included).
inline std::string fmt_chunk(const WavFmt& f) {
  std::string s = "fmt ";
  put32(s, 16);
  put16(s, f.tag);
  put16(s, f.channels);
  put32(s, f.rate);
  uint16_t align = static_cast<uint16_t>(f.channels * ((f.bits + 7) / 8));
  put32(s, f.rate * align);
  put16(s, align);
  put16(s, f.bits);
  return s;
}

inline std::string pcm16(const std::vector<int16_t>& v) {
  std::string s;
  for (int16_t x : v) put16(s, static_cast<uint16_t>(x));
  return s;
}
inline std::string f32le(const std::vector<float>& v) {
  std::string s;
  for (float x : v) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    put32(s, b);
  }
  return s;
}

// RIFF/WAVE with the given chunks in order; the "data" chunk declares declared_size
// (default: the payload's real length), then payload follows.
inline std::string wav_bytes(const WavFmt& f, const std::string& payload, int64_t declared_size = -1,
                             const std::string& extra_chunks_before_data = "") {
  std::string body = "WAVE" + fmt_chunk(f) + extra_chunks_before_data + "data";
  put32(body, declared_size < 0 ? static_cast<uint32_t>(payload.size())
                                : static_cast<uint32_t>(declared_size));
  body += payload;
  std::string s = "RIFF";
  put32(s, static_cast<uint32_t>(body.size()));
  return s + body;
}

// A canonical 16 kHz mono 16-bit track.
inline std::string canonical_wav(const std::vector<int16_t>& samples, int64_t declared = -1) {
  return wav_bytes(WavFmt{}, pcm16(samples), declared);
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream o(p, std::ios::binary | std::ios::trunc);
  o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline void append_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream o(p, std::ios::binary | std::ios::app);
  o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tq::testing
