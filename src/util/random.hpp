#pragma once
// Randomness from the operating system, UUIDs and base64.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tq::random {

std::vector<uint8_t> bytes(size_t n);
// Lower-case hyphenated UUID version 4.
std::string uuid_v4();
bool is_uuid(std::string_view s);

}  // namespace tq::random

namespace tq::base64 {

// Standard alphabet with padding.
std::string encode(const void* data, size_t n);
inline std::string encode(std::string_view s) { return encode(s.data(), s.size()); }
inline std::string encode(const std::vector<uint8_t>& v) { return encode(v.data(), v.size()); }
// URL-safe alphabet without padding.
std::string encode_url(const void* data, size_t n);
inline std::string encode_url(const std::vector<uint8_t>& v) { return encode_url(v.data(), v.size()); }
// Accepts either alphabet, padding optional. Nothing on invalid input.
std::optional<std::vector<uint8_t>> decode(std::string_view s);
// Standard alphabet only, padded to a multiple of four, no stray bits: what a peer that
// promises standard base64 must send. The error says what is wrong and where.
Result<std::vector<uint8_t>> decode_standard(std::string_view s);

}  // namespace tq::base64
