// The loopback transport's requests as one connection sends them: heads (request line,
// headers, Host, token, body length) and the bodies that follow, read the way the server
// frames them, every JSON body decoded as a call's arguments or an event's payload.
#include "app/loopback.hpp"
#include "common.hpp"
#include "util/json.hpp"

using namespace tq;

namespace {
// The seeds carry these, so the fuzzer starts past the Host and token checks.
const std::string kToken = "fuzz-token-0123456789";
constexpr int kPort = 8123;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::as_text(data, size);
  app::LoopbackLimits lim;
  lim.max_head = 4096;
  lim.max_body = 1u << 16;
  while (!in.empty()) {
    size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos || end > lim.max_head) break;
    app::LoopbackRequest r;
    app::HeadVerdict v = app::check_request_head(in.substr(0, end), r, kToken, kPort, lim);
    in.remove_prefix(end + 4);
    if (v.status != 0) {
      if (v.keep_alive || v.error.empty()) __builtin_trap();  // a refusal always closes, with a reason
      break;
    }
    if (v.body_len > lim.max_body) __builtin_trap();
    if (in.size() < v.body_len) break;
    std::string body(in.substr(0, v.body_len));
    in.remove_prefix(v.body_len);
    if (!body.empty()) (void)json::parse_strict(body);
    if (!v.keep_alive) break;
  }
  return 0;
}
