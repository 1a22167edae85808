/*
 * Turns a Json tree into text by walking it recursively, with strings at any depth, object keys
 * included, going through one helper that picks between a direct literal writer and the library's
 * dump. Numbers, booleans and null fall through to that dump. The envelope functions wrap a call's
 * result around the same walk.
 */
#include "app/wire.hpp"

#include "util/text.hpp"

namespace tq::app::wire {

namespace {

void append_string(std::string& out, const std::string& s) {
  if (!text::is_valid_utf8(s)) {
    out += json::dump(Json(s));  // replaces what is not UTF-8
    return;
  }
  json::append_string_literal(out, s);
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

std::string envelope_text(bool ok, const Json& v, const std::string* value_text) {
  std::string out;
  // When value_text is given, v is ignored and nothing parses the text, so the caller must pass
  // one complete JSON value.
  if (!value_text) {
    append(out, envelope(ok, v));
    return out;
  }
  // The longer prefix, the error one, has 20 characters and the closing brace adds one, so 24
  // spare bytes avoid a second allocation.
  out.reserve(value_text->size() + 24);
  out += ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
  out += *value_text;
  out += '}';
  return out;
}

std::string dump(const Json& v) {
  std::string out;
  append(out, v);
  return out;
}

}  // namespace tq::app::wire
