#include "util/json.hpp"

#include <set>
#include <vector>

namespace tq::json {

namespace {
struct DuplicateKey {
  std::string key;
};
struct TooDeep {};

Result<Json> parse(std::string_view text, bool strict) {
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

namespace {
Result<const Json*> member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return make_error("expected an object for `{}`", key);
  auto it = obj.find(key);
  if (it == obj.end()) return make_error("missing field `{}`", key);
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
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))
    return make_error("invalid value for `{}`: out of range", key);
  return v->get<int64_t>();
}

Result<double> get_number(const Json& obj, std::string_view key) {
  TQ_TRY_ASSIGN(const Json* v, member(obj, key));
  if (!v->is_number()) return make_error("invalid type for `{}`: expected a number", key);
  return v->get<double>();
}

Result<bool> get_bool(const Json& obj, std::string_view key) {
  TQ_TRY_ASSIGN(const Json* v, member(obj, key));
  if (!v->is_boolean()) return make_error("invalid type for `{}`: expected a boolean", key);
  return v->get<bool>();
}

}  // namespace tq::json
