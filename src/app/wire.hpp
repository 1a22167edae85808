#pragma once
// The JSON text both transports send: the same bytes as the compact dump, written with a
// fast path for long valid UTF-8 strings (transcripts make most of a meeting list).
#include <string>

#include "util/json.hpp"

namespace tq::app::wire {

void append(std::string& out, const Json& v);
std::string dump(const Json& v);

// What every call answers, in both transports: {"ok":true,"value":v} or {"ok":false,"error":v}.
Json envelope(bool ok, Json v);
// The envelope's text; a value already written as JSON text (value_text) is put in as is.
std::string envelope_text(bool ok, const Json& v, const std::string* value_text);

}  // namespace tq::app::wire
