/*
 * Draws random bytes from the kernel, shapes them into UUIDs, and converts bytes to and from
 * base64. The encoders share one routine that turns three bytes into four six-bit symbols and
 * differ only in alphabet and padding. Both decoders collect six bits per symbol and emit a byte
 * once eight are there. decode() accepts mixed alphabets, absent padding and leftover bits, while
 * decode_standard() refuses them with a message.
 */
#include "util/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace tq::random {

std::vector<uint8_t> bytes(size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    // The kernel may deliver fewer bytes than asked for, so each round requests only the rest.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source: nothing safe to fall back to
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string uuid_v4() {
  auto b = bytes(16);
  // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become binary
  // 10, the variant: 0xAB turns into 0x4B, and 0xFF into 0xBF. The other 122 bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the ones
    // is_uuid() checks.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

// Only the shape is checked: version and variant may be anything, and upper-case digits pass.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace tq::random

namespace tq::base64 {

namespace {
std::string encode_with(const void* data, size_t n, const char* alphabet, bool pad) {
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One or two bytes remain, and the missing low bits are zero. The single byte 0x41 gives symbols
  // 16 and 16, so "QQ==" with padding and "QQ" without; two bytes give three symbols and at most
  // one '='.
  if (i < n) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (i + 1 < n) {
      out.push_back(alphabet[(v >> 6) & 63]);
    } else if (pad) {
      out.push_back('=');
    }
    if (pad) out.push_back('=');
  }
  return out;
}
}  // namespace

std::string encode(const void* data, size_t n) {
  return encode_with(data, n, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string encode_url(const void* data, size_t n) {
  return encode_with(data, n, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::optional<std::vector<uint8_t>> decode(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  // A single leftover symbol carries six bits, too few for a byte, so no encoder produces this
  // length.
  if (s.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else return std::nullopt;
    // Old bits simply shift out at the top; at most the low 12 bits are still needed at this
    // point.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace tq::base64

namespace tq::base64 {

Result<std::vector<uint8_t>> decode_standard(std::string_view s) {
  if (s.size() % 4 != 0) return make_error("invalid length {}", s.size());
  size_t pad = 0;
  // At most two '=' count as padding. A further one stays in the body and fails there as an
  // invalid symbol.
  if (!s.empty() && s.back() == '=') pad = s.size() >= 2 && s[s.size() - 2] == '=' ? 2 : 1;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  uint32_t acc = 0;
  // Counts the bits in acc not yet emitted. "QQ==" ends with four zero bits and passes; "QR=="
  // would give the same byte but leaves 0001, so the final check refuses it.
  int bits = 0;
  const size_t body = s.size() - pad;
  for (size_t i = 0; i < body; ++i) {
    char c = s[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return make_error("invalid symbol {} at offset {}", static_cast<int>(static_cast<unsigned char>(c)), i);
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over after the last byte must be zero, or two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return make_error("invalid last symbol at offset {}", body - 1);
  return out;
}

}  // namespace tq::base64
