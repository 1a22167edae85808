/*
 * Reads environment variables and turns them into typed optional values. The typed readers build
 * on get() and trim the text first; the range helpers build on those, so unset, malformed and
 * out-of-range settings all end in the caller's fallback.
 */
#include "util/env.hpp"

#include <cmath>
#include <cstdlib>

#include "util/text.hpp"

namespace tq::env {

std::optional<std::string> get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<int64_t> get_int(const std::string& name) {
  auto v = get(name);
  if (!v) return std::nullopt;
  std::string t(text::trim(*v));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll signals overflow through errno and leaves it alone on success, so an old value must be
  // cleared first. The end check refuses trailing text: "12x" stops at the x and gives nothing.
  errno = 0;
  long long r = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || end != t.c_str() + t.size()) return std::nullopt;
  return static_cast<int64_t>(r);
}

std::optional<double> get_double(const std::string& name) {
  auto v = get(name);
  if (!v) return std::nullopt;
  auto r = text::parse_double(text::trim(*v));
  if (!r || !std::isfinite(*r)) return std::nullopt;
  return r;
}

std::optional<bool> get_bool(const std::string& name) {
  auto v = get(name);
  if (!v) return std::nullopt;
  std::string t = text::ascii_lower(text::trim(*v));
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  if (t == "0" || t == "false" || t == "no" || t == "off") return false;
  return std::nullopt;
}

int64_t int_in(const std::string& name, int64_t fallback, int64_t lo, int64_t hi) {
  auto v = get_int(name);
  return (v && *v >= lo && *v <= hi) ? *v : fallback;
}

double double_in(const std::string& name, double fallback, double lo, double hi) {
  auto v = get_double(name);
  return (v && *v >= lo && *v <= hi) ? *v : fallback;
}

}  // namespace tq::env
