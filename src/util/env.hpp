#pragma once
// Environment tunables. Read at every use, never cached, so tests and users can change them
// while the process runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tq::env {

std::optional<std::string> get(const std::string& name);
// The trimmed value parsed as a number; nothing when unset or unparsable.
std::optional<int64_t> get_int(const std::string& name);
std::optional<double> get_double(const std::string& name);
// "1", "true", "yes", "on" (any case) → true; "0", "false", "no", "off" → false.
std::optional<bool> get_bool(const std::string& name);
// The value when set, parsable and inside [lo, hi]; the fallback otherwise.
int64_t int_in(const std::string& name, int64_t fallback, int64_t lo, int64_t hi);
double double_in(const std::string& name, double fallback, double lo, double hi);

}  // namespace tq::env
