/*
 * Parses JSON text under a nesting limit, dumps it, escapes strings and reads typed members. Both
 * parse entry points share one callback that tracks depth and, in strict mode, the keys of the
 * open objects; it gives up by throwing private types that the same function turns into error
 * results. The typed readers fetch the value through member() and check its type before
 * converting, so a mismatch comes back as an error and not as a library exception.
 */
#include "util/json.hpp"

#include <cstring>
#include <set>
#include <vector>

namespace tq::json {

namespace {
// This type and TooDeep are thrown because the callback's return value can only discard a value,
// not stop the parse.
struct DuplicateKey {
  std::string key;
};
struct TooDeep {};

Result<Json> parse(std::string_view text, bool strict) {
  // One key set per open object, innermost last; arrays add none. In {"a":{"a":1}} the two keys
  // land in different sets, so they do not count as duplicates.
  std::vector<std::set<std::string>> seen;
  int depth = 0;
  auto cb = [&seen, &depth, strict](int /*depth*/, Json::parse_event_t ev, Json& parsed) -> bool {
    switch (ev) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // Refused while parsing, before the value is deep enough to hurt.
        if (++depth > kMaxDepth) throw TooDeep{};
        if (ev == Json::parse_event_t::object_start && strict) seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        --depth;
        if (ev == Json::parse_event_t::object_end && strict && !seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        if (strict) {
          auto k = parsed.get<std::string>();
          if (!seen.empty() && !seen.back().insert(k).second) throw DuplicateKey{k};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb);
  } catch (const DuplicateKey& d) {
    return make_error("duplicate field `{}`", d.key);
  } catch (const TooDeep&) {
    return make_error("nesting deeper than {} levels", kMaxDepth);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}
}  // namespace

Result<Json> parse_strict(std::string_view text) { return parse(text, true); }

Json parse_lenient(std::string_view text) {
  auto r = parse(text, false);
  return r.ok() ? std::move(r).value() : Json(Json::value_t::discarded);
}

std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

void append_string_literal(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t run = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Eight bytes at a time while none needs escaping (no control, quote or backslash).
    if (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      // The result is nonzero exactly when some byte of v is zero. XOR with a repeated character
      // turns each match into a zero byte, so 0x22 ^ 0x22 reveals a quote. A borrow may also mark
      // a neighbouring byte, which is harmless because only the whole word is tested. Byte order
      // does not matter for the same reason.
      auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
      uint64_t low = (w - 0x2020202020202020ULL) & ~w & kHigh;  // a byte below 0x20
      if ((low | has_zero(w ^ 0x2222222222222222ULL) | has_zero(w ^ 0x5c5c5c5c5c5c5c5cULL)) == 0) {
        i += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // Plain characters are copied in one stretch when an escape interrupts them. For ab"cd the
    // quote is at 2, so "ab" is appended and run becomes 3; the append after the loop writes "cd".
    out.append(s.data() + run, i - run);
    run = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        // Only bytes below 0x20 without a short form get here, so the first two digits are always
        // 00; 0x1f supplies the last two as 1f.
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {
Result<const Json*> member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return make_error("expected an object for `{}`", key);
  auto it = obj.find(key);
  if (it == obj.end()) return make_error("missing field `{}`", key);
  // The pointer leads into obj, so it must not outlive obj or a change to it.
  return &*it;
}
}  // namespace

Result<std::string> get_string(const Json& obj, std::string_view key) {
  TQ_TRY_ASSIGN(const Json* v, member(obj, key));
  if (!v->is_string()) return make_error("invalid type for `{}`: expected a string", key);
  return v->get<std::string>();
}

Result<int64_t> get_int(const Json& obj, std::string_view key) {
  TQ_TRY_ASSIGN(const Json* v, member(obj, key));
  if (!v->is_number_integer()) return make_error("invalid type for `{}`: expected an integer", key);
  // Values above INT64_MAX are held as unsigned; without this check 9223372036854775808 would turn
  // negative in the conversion.
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))
    return make_error("invalid value for `{}`: out of range", key);
  return v->get<int64_t>();
}

Result<double> get_number(const Json& obj, std::string_view key) {
  TQ_TRY_ASSIGN(const Json* v, member(obj, key));
  // Integers pass too and are converted, so 3 reads as 3.0; very large ones may be rounded.
  if (!v->is_number()) return make_error("invalid type for `{}`: expected a number", key);
  return v->get<double>();
}

Result<bool> get_bool(const Json& obj, std::string_view key) {
  TQ_TRY_ASSIGN(const Json* v, member(obj, key));
  if (!v->is_boolean()) return make_error("invalid type for `{}`: expected a boolean", key);
  return v->get<bool>();
}

}  // namespace tq::json
