#pragma once
// The front end compiled into the binary: brotli streams served, decoded, on the app's own
// scheme and on the loopback transport. The table is generated from a folder at build time
// (the built-in page until the front end's build replaces it).
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq::assets {

struct Asset {
  const char* path;  // "/index.html"
  const char* mime;
  const unsigned char* data;  // brotli
  size_t size;
  size_t raw_size;
};

namespace detail {
extern const Asset kAssets[];
extern const size_t kAssetCount;
}  // namespace detail

// "/" and "" name "/index.html"; a query or fragment is ignored.
const Asset* find(std::string_view path);
Result<std::string> decode(const Asset& a);

// The bridge the window injects before any page script runs.
inline constexpr const char* kBridgePath = "/tq-bridge.js";

// Sent with every page: scripts, styles and requests only from the app itself.
std::string_view content_security_policy();

}  // namespace tq::assets
