#pragma once
// The IPC dispatcher and the command registry: a call names a command and carries its
// arguments as one JSON object; the dispatcher decodes them exactly (types, required versus
// optional, null), runs the body (synchronous ones on the main thread, asynchronous ones as
// tasks of the runtime) and answers the call exactly once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "awareness/calendar.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::app {
struct AppState;
class App;
}  // namespace tq::app

namespace tq::commands {

enum class Mode { sync, async };

enum class ArgType { text, integer, unsigned_int, u32, boolean, any, object };

struct ArgSpec {
  std::string key;
  ArgType type = ArgType::text;
  bool optional = false;
  bool array = false;  // an array whose elements are `type`
  // Records: checks the object's own fields; its message says what is wrong.
  std::function<Status(const Json&)> check;
};

ArgSpec text(std::string key);
ArgSpec opt_text(std::string key);
ArgSpec integer(std::string key);
ArgSpec opt_integer(std::string key);
ArgSpec unsigned_int(std::string key);
ArgSpec opt_unsigned(std::string key);
ArgSpec u32(std::string key);
ArgSpec boolean(std::string key);
ArgSpec any(std::string key);
ArgSpec texts(std::string key);
ArgSpec record(std::string key, std::function<Status(const Json&)> check);
ArgSpec records(std::string key, std::function<Status(const Json&)> check);

// What a call answers: a value, or a rejection (a string, or an object for the commands
// that reject with one).
struct Outcome {
  bool ok = true;
  Json value;
  // The answer already written as JSON text (a large answer written straight from the store,
  // with no tree of it in between); when set, `value` is unused and the transports send it
  // as is.
  std::shared_ptr<const std::string> text;
  static Outcome resolve(Json v) { return {true, std::move(v), nullptr}; }
  static Outcome reject(Json v) { return {false, std::move(v), nullptr}; }
  static Outcome resolve_text(std::string t) {
    return {true, Json(), std::make_shared<const std::string>(std::move(t))};
  }
  // The value whichever way it is held.
  Json json() const { return text ? Json::parse(*text) : value; }
};

// A failed body rejects with its error's outermost message.
inline Outcome from(const Result<Json>& r) {
  return r.ok() ? Outcome::resolve(r.value()) : Outcome::reject(r.error().message());
}
inline Outcome from(const Status& s) {
  return s.ok() ? Outcome::resolve(nullptr) : Outcome::reject(s.error().message());
}

// The decoded arguments. Only keys the registry lists are read, and only after decoding
// accepted them, so the accessors cannot meet a wrong type.
class Args {
 public:
  explicit Args(const Json& obj) : obj_(obj) {}
  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  int64_t integer(std::string_view key) const;
  std::optional<int64_t> opt_integer(std::string_view key) const;
  uint64_t unsigned_int(std::string_view key) const;
  std::optional<uint64_t> opt_unsigned(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  // The value as sent (null when absent).
  const Json& json(std::string_view key) const;

 private:
  const Json& obj_;
};

struct Ctx {
  app::AppState& state;
  app::App& app;
};

using Body = std::function<Outcome(Ctx&, const Args&)>;

struct Command {
  std::string name;
  Mode mode = Mode::async;
  std::vector<ArgSpec> args;
  Body body;
};

class Registry {
 public:
  void add(Command c);
  // Exact, case-sensitive comparison of the whole name.
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::unordered_map<std::string, Command> by_name_;
};

// Checks the call's arguments against the command's list, in the list's order; the first
// failure names the key and the command.
Status decode_args(const Command& cmd, const Json& args);

using Reply = std::function<void(Outcome)>;

// Must be called on the main thread. Answers false (not handled, reply untouched) for a
// name that is not registered; otherwise true, and reply is called exactly once, at once
// for a synchronous command or later from the runtime.
bool dispatch_command(const Registry& registry, app::App& app, const std::string& name,
                      Json args, Reply reply);

// The full registry of the commands whose bodies exist.
Registry build_registry();

// Whole GiB of a memory size, rounded down.
uint32_t ram_gb_from_bytes(uint64_t bytes);

// The recordings folder: the app data folder / "recordings".
std::filesystem::path recordings_dir();

// Families, one file each under commands/.
void register_storage(Registry& r);
void register_recordings(Registry& r);
void register_diagnostics(Registry& r);
void register_system(Registry& r);
void register_updates(Registry& r);
void register_app_commands(Registry& r);
void register_receipts(Registry& r);
void register_vision(Registry& r);
void register_todos(Registry& r);
void register_search(Registry& r);
void register_followup(Registry& r);
// The meeting watcher's and Dezo Dovid's switches.
void register_watcher(Registry& r);
void register_models(Registry& r);
void register_recording(Registry& r);
void register_session(Registry& r);
void register_retro(Registry& r);
void register_permissions(Registry& r);
// The shell functions of the capability (commands/shell.cpp).
void register_shell(Registry& r);
// Connected calendar accounts and sign-in (commands/calendar.cpp).
void register_calendar(Registry& r);
// The personal dictionary (commands/dictionary.cpp).
void register_dictionary(Registry& r);
// Voiceprints, speaker names and the naming screen (commands/speakers.cpp).
void register_speakers(Registry& r);

// The Google OAuth client of every calendar operation, read anew at each call from the
// environment or "oauth.json" in the config folder, aimed at the state's endpoints.
Result<calendar::OAuthProvider> google_provider(app::App& app);

}  // namespace tq::commands
