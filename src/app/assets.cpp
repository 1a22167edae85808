/*
 * Looks up a built-in file by request path in a static table and unpacks its brotli data on
 * demand, with a fresh copy for each decode call.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include <cstring>

namespace tq::assets {

const Asset* find(std::string_view path) {
  // Cut before the empty check, so "/?x=1" becomes "/" and then "/index.html".
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  if (path.empty() || path == "/") path = "/index.html";
  for (size_t i = 0; i < detail::kAssetCount; ++i)
    if (path == detail::kAssets[i].path) return &detail::kAssets[i];
  return nullptr;
}

Result<std::string> decode(const Asset& a) {
  std::string out(a.raw_size, '\0');
  // Goes in as the buffer's capacity and comes back as the decoded length, which must equal
  // raw_size.
  size_t n = out.size();
  auto r = BrotliDecoderDecompress(a.size, a.data, &n, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || n != a.raw_size)
    return make_error("decode asset {}", a.path);
  return out;
}

std::string_view content_security_policy() {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data:; media-src 'self' data:; font-src 'self' data:; connect-src 'self'; "
         "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace tq::assets
