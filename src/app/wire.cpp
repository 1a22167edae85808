#include "app/wire.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace tq::app::wire {

namespace {

void append_string(std::string& out, const std::string& s) {
  if (!text::is_valid_utf8(s)) {
    out += json::dump(Json(s));  // replaces what is not UTF-8
    return;
  }
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", static_cast<unsigned>(c)); break;
    }
  }
  out.append(s, run, std::string::npos);
  out += '"';
}

}  // namespace

void append(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        append(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append(out, e);
      }
      out += ']';
      return;
    }
    default:
      out += json::dump(v);
      return;
  }
}

Json envelope(bool ok, Json v) {
  Json env = Json::object();
  env["ok"] = ok;
  env[ok ? "value" : "error"] = std::move(v);
  return env;
}

std::string dump(const Json& v) {
  std::string out;
  append(out, v);
  return out;
}

}  // namespace tq::app::wire
