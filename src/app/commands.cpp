/*
 * Turns a named call with JSON arguments into one run of a registered command body. Families fill
 * the registry at start through small spec builders; a call then passes the capability check, the
 * name lookup and the state check before its arguments are decoded. Decoding must come before the
 * body, because the accessors convert without testing types. The command pointer, the JSON object
 * and the application state are shared between these steps, so each must stay alive until the body
 * returns, which for asynchronous commands is later than the dispatch itself.
 */
#include "app/commands.hpp"

#include <unistd.h>

#include <limits>

#include "app/capability.hpp"
#include "app/commands/notes.hpp"
#include "app/lib.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"

namespace tq::commands {

namespace {
// Leaves `check` empty; only the record builders set it.
ArgSpec spec(std::string key, ArgType t, bool opt = false, bool arr = false) {
  ArgSpec s;
  s.key = std::move(key);
  s.type = t;
  s.optional = opt;
  s.array = arr;
  return s;
}

// Wording for error messages only. A value such as 3.0 is stored as a float, so it is reported as
// a number with a fraction even though the fraction is zero.
const char* found_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "text";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a number with a fraction";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

const char* expected_name(ArgType t) {
  switch (t) {
    case ArgType::text: return "text";
    case ArgType::integer: return "a signed 64-bit integer";
    case ArgType::unsigned_int: return "an unsigned 64-bit integer";
    case ArgType::u32: return "an unsigned 32-bit integer";
    case ArgType::boolean: return "a boolean";
    case ArgType::any: return "any value";
    case ArgType::object: return "an object";
  }
  // Reached only by a value outside the enum; a new ArgType needs its own case here and in
  // check_value.
  return "?";
}

// One value against one type; an empty string means it fits.
std::string check_value(const ArgSpec& s, const Json& v) {
  // Built lazily, so the message is formatted only when a value fails.
  auto mismatch = [&] { return fmt::format("expected {}, found {}", expected_name(s.type), found_name(v)); };
  switch (s.type) {
    case ArgType::text:
      return v.is_string() ? "" : mismatch();
    case ArgType::boolean:
      return v.is_boolean() ? "" : mismatch();
    case ArgType::any:
      return "";
    case ArgType::integer:
      // Parsed integers above the signed range arrive as unsigned.
      if (v.is_number_integer() && !v.is_number_unsigned()) return "";
      // 9223372036854775807 still fits here; 9223372036854775808 falls through to the mismatch
      // instead of wrapping to a negative number.
      if (v.is_number_unsigned() &&
          v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return "";
      return mismatch();
    case ArgType::unsigned_int:
      if (v.is_number_unsigned()) return "";
      // JSON built in code, rather than parsed, can hold a non-negative number as signed, so the
      // sign is tested and not just the stored kind.
      if (v.is_number_integer() && v.get<int64_t>() >= 0) return "";
      return mismatch();
    case ArgType::u32:
      // The sign test comes first because get<uint64_t> would turn -1 into a huge number.
      // 4294967295 fits, 4294967296 does not.
      if ((v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) &&
          v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
        return "";
      return mismatch();
    case ArgType::object:
      if (!v.is_object()) return mismatch();
      // With no check function, any object is accepted. The check's message becomes the reason in
      // the caller's error text.
      if (s.check) {
        Status st = s.check(v);
        if (!st.ok()) return st.error().message();
      }
      return "";
  }
  return mismatch();
}

// Makes a missing key look like an explicit null, which is how the optional accessors treat both
// alike. The shared static null lets it return a reference in either case; the reference into
// `obj` lasts only as long as that object.
const Json& member(const Json& obj, std::string_view key) {
  static const Json null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}
}  // namespace

ArgSpec text(std::string key) { return spec(std::move(key), ArgType::text); }
ArgSpec opt_text(std::string key) { return spec(std::move(key), ArgType::text, true); }
ArgSpec integer(std::string key) { return spec(std::move(key), ArgType::integer); }
ArgSpec opt_integer(std::string key) { return spec(std::move(key), ArgType::integer, true); }
ArgSpec unsigned_int(std::string key) { return spec(std::move(key), ArgType::unsigned_int); }
ArgSpec opt_unsigned(std::string key) { return spec(std::move(key), ArgType::unsigned_int, true); }
ArgSpec u32(std::string key) { return spec(std::move(key), ArgType::u32); }
ArgSpec boolean(std::string key) { return spec(std::move(key), ArgType::boolean); }
ArgSpec any(std::string key) { return spec(std::move(key), ArgType::any); }
ArgSpec texts(std::string key) { return spec(std::move(key), ArgType::text, false, true); }
// The check sees the whole object and runs during decoding, before the body starts.
ArgSpec record(std::string key, std::function<Status(const Json&)> check) {
  ArgSpec s = spec(std::move(key), ArgType::object);
  s.check = std::move(check);
  return s;
}
// The same check is applied to each element in turn, not to the array as a whole.
ArgSpec records(std::string key, std::function<Status(const Json&)> check) {
  ArgSpec s = record(std::move(key), std::move(check));
  s.array = true;
  return s;
}

// On a null or a wrong type, get throws, so the key must be one that the command lists as required
// text. The other required accessors depend on decoding in the same way.
std::string Args::text(std::string_view key) const { return member(obj_, key).get<std::string>(); }
std::optional<std::string> Args::opt_text(std::string_view key) const {
  const Json& v = member(obj_, key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}
int64_t Args::integer(std::string_view key) const { return member(obj_, key).get<int64_t>(); }
std::optional<int64_t> Args::opt_integer(std::string_view key) const {
  const Json& v = member(obj_, key);
  if (v.is_null()) return std::nullopt;
  return v.get<int64_t>();
}
uint64_t Args::unsigned_int(std::string_view key) const { return member(obj_, key).get<uint64_t>(); }
std::optional<uint64_t> Args::opt_unsigned(std::string_view key) const {
  const Json& v = member(obj_, key);
  if (v.is_null()) return std::nullopt;
  return v.get<uint64_t>();
}
bool Args::boolean(std::string_view key) const { return member(obj_, key).get<bool>(); }
// Keeps the order and any duplicates; an empty array gives an empty vector.
std::vector<std::string> Args::texts(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& e : member(obj_, key)) out.push_back(e.get<std::string>());
  return out;
}
const Json& Args::json(std::string_view key) const { return member(obj_, key); }

// A second command with the same name silently replaces the first.
void Registry::add(Command c) {
  std::string n = c.name;
  by_name_[n] = std::move(c);
}

// The map is keyed by std::string, so the view is copied for the lookup. The pointer stays valid
// while the registry lives, even when later additions rehash the map.
const Command* Registry::find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : &it->second;
}

// The order is that of the hash map, so callers must not rely on it.
std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  for (const auto& [n, c] : by_name_) out.push_back(n);
  return out;
}

// Keys that the command does not list are ignored. Even a command without arguments needs an
// object, so a null argument value is refused.
Status decode_args(const Command& cmd, const Json& args) {
  if (!args.is_object())
    return make_error("invalid args for command `{}`: expected an object, found {}", cmd.name,
                      found_name(args));
  for (const ArgSpec& s : cmd.args) {
    auto fail = [&](const std::string& why) {
      return make_error("invalid args `{}` for command `{}`: {}", s.key, cmd.name, why);
    };
    auto it = args.find(s.key);
    // Any value passes on as sent, null included.
    if (it != args.end() && it->is_null() && s.type == ArgType::any && !s.array) continue;
    // Null counts as absent for optional keys. For required ones the two cases get different
    // messages.
    if (it == args.end() || it->is_null()) {
      if (s.optional) continue;
      return fail(it == args.end() ? fmt::format("missing required key `{}`", s.key)
                                   : fmt::format("expected {}, found null", s.array ? "an array" : expected_name(s.type)));
    }
    if (s.array) {
      if (!it->is_array()) return fail(fmt::format("expected an array, found {}", found_name(*it)));
      size_t i = 0;
      for (const Json& e : *it) {
        // Optional covers the array itself, not its elements: ["a", 5] for a text array fails with
        // "element 1: expected text, found an integer".
        std::string why = check_value(s, e);
        if (!why.empty()) return fail(fmt::format("element {}: {}", i, why));
        ++i;
      }
      continue;
    }
    std::string why = check_value(s, *it);
    if (!why.empty()) return fail(why);
  }
  return ok();
}

bool dispatch_command(const Registry& registry, app::App& app, const std::string& name,
                      Json args, Reply reply) {
  // Shell functions outside the capability are refused whether or not they exist.
  if (Status st = capability::check(capability::kWindowLabel, name); !st.ok()) {
    reply(Outcome::reject(st.error().message()));
    return true;
  }
  // The lookup precedes the state check, so an unknown name answers false even while the
  // application is starting.
  const Command* cmd = registry.find(name);
  if (!cmd) return false;
  auto state = app.state();
  if (!state) {
    reply(Outcome::reject("the application is still starting"));
    return true;
  }
  if (cmd->mode == Mode::sync) {
    Status st = decode_args(*cmd, args);
    if (!st.ok()) {
      reply(Outcome::reject(st.error().message()));
      return true;
    }
    Ctx ctx{*state, app};
    reply(cmd->body(ctx, Args(args)));
    return true;
  }
  // The task outlives this call, so arguments and reply are moved in and the state handle is
  // copied. `cmd` and `app` are not owned: the registry and the application must outlive every
  // spawned task.
  app.runtime().spawn([cmd, &app, state, args = std::move(args), reply = std::move(reply)]() {
    Status st = decode_args(*cmd, args);
    if (!st.ok()) {
      reply(Outcome::reject(st.error().message()));
      return;
    }
    Ctx ctx{*state, app};
    reply(cmd->body(ctx, Args(args)));
  });
  return true;
}

std::filesystem::path recordings_dir() { return paths::data_dir() / "recordings"; }

// 17179869184 bytes give 16; one byte less gives 15.
uint32_t ram_gb_from_bytes(uint64_t bytes) { return static_cast<uint32_t>(bytes >> 30); }

// Order matters only if two families use one name, since the later registration wins.
Registry build_registry() {
  Registry r;
  register_storage(r);
  register_recordings(r);
  register_diagnostics(r);
  register_system(r);
  register_updates(r);
  register_app_commands(r);
  register_receipts(r);
  register_vision(r);
  register_todos(r);
  register_search(r);
  register_followup(r);
  register_notes(r);
  register_watcher(r);
  register_models(r);
  register_recording(r);
  register_session(r);
  register_retro(r);
  register_permissions(r);
  register_shell(r);
  register_calendar(r);
  register_dictionary(r);
  register_speakers(r);
  return r;
}

}  // namespace tq::commands
