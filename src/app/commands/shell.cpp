// The shell functions the front end calls as "plugin:<group>|<function>": events, the
// key-value store, the app's identity and path helpers. The capability decides which may be
// called at all; a granted function this shell has no counterpart for answers so.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <set>

#include "app/capability.hpp"
#include "app/commands.hpp"
#include "app/lib.hpp"
#include "app/settings_store.hpp"
#include "app/version.hpp"
#include "platform/paths.hpp"

namespace tq::commands {

namespace {

namespace store = settings_store;
namespace stdfs = std::filesystem;

// Letters, digits and "-", "/", ":", "_": what an event name may hold.
bool valid_event_name(const std::string& n) {
  // An empty name is refused here, since the loop below would accept it without looking at a
  // character.
  if (n.empty()) return false;
  // The bytes are read as unsigned because std::isalnum is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  for (unsigned char c : n)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

// Builds the rejection and tests nothing itself, so callers must have found the name invalid
// first.
Outcome check_event(const std::string& n) {
  return Outcome::reject(fmt::format("invalid event name `{}`: use letters, digits, `-`, `/`, `:` and `_`", n));
}

// Maps a store result to the command's outcome: the error's message as plain text, or the value as
// JSON.
template <typename T>
Outcome answer(const Result<T>& r) {
  if (!r.ok()) return Outcome::reject(r.error().message());
  // A Result<void> has no value to convert, so its branch is picked at compile time and answers
  // null.
  if constexpr (std::is_same_v<T, void>) return Outcome::resolve(nullptr);
  else return Outcome::resolve(Json(r.value()));
}

// An argument of any JSON type that may also be left out, as an event's payload may.
ArgSpec opt_any(std::string key) {
  ArgSpec s = any(std::move(key));
  s.optional = true;
  return s;
}

// Puts the shared prefix before the name, so callers write only "store|get". The functions added
// here are all synchronous.
void add(Registry& r, const char* fn, std::vector<ArgSpec> args, Body body) {
  r.add({std::string(capability::kPrefix) + fn, Mode::sync, std::move(args), std::move(body)});
}

void register_events(Registry& r) {
  // Recorded, so the back end knows whether anyone in the page waits for an event.
  add(r, "event|listen", {text("event"), integer("handler")}, [](Ctx& c, const Args& a) {
    std::string ev = a.text("event");
    if (!valid_event_name(ev)) return check_event(ev);
    c.app.page_listeners().listen(ev, a.integer("handler"));
    // The handler number doubles as the listener's id: a listen with handler 7 answers 7, and the
    // page passes 7 back as eventId to unlisten.
    return Outcome::resolve(a.integer("handler"));
  });
  add(r, "event|unlisten", {text("event"), integer("eventId")}, [](Ctx& c, const Args& a) {
    std::string ev = a.text("event");
    if (!valid_event_name(ev)) return check_event(ev);
    c.app.page_listeners().unlisten(ev, a.integer("eventId"));
    return Outcome::resolve(nullptr);
  });
  // Front-end events go to the back end's listeners of that name and to the pages' listeners.
  add(r, "event|emit", {text("event"), opt_any("payload")}, [](Ctx& c, const Args& a) {
    std::string ev = a.text("event");
    if (!valid_event_name(ev)) return check_event(ev);
    c.app.emit_frontend_event(ev, a.json("payload"));
    return Outcome::resolve(nullptr);
  });
  add(r, "event|emit_to", {any("target"), text("event"), opt_any("payload")}, [](Ctx& c, const Args& a) {
    std::string ev = a.text("event");
    if (!valid_event_name(ev)) return check_event(ev);
    c.app.emit_frontend_event(ev, a.json("payload"));
    return Outcome::resolve(nullptr);
  });
}

// Exposes the shared store set. A page names a store by path in load or get_store, and the other
// functions take its number, rid, instead.
void register_store(Registry& r) {
  add(r, "store|load", {text("path"), opt_any("options")},
      [](Ctx&, const Args& a) { return answer(store::shared().load(a.text("path"))); });
  add(r, "store|get_store", {text("path")}, [](Ctx&, const Args& a) {
    auto rid = store::shared().get_store(a.text("path"));
    // Having no store for that path is an ordinary answer, null, and not a rejection.
    return Outcome::resolve(rid ? Json(*rid) : Json(nullptr));
  });
  add(r, "store|get", {integer("rid"), text("key")},
      [](Ctx&, const Args& a) { return answer(store::shared().get(a.integer("rid"), a.text("key"))); });
  add(r, "store|set", {integer("rid"), text("key"), any("value")}, [](Ctx&, const Args& a) {
    return answer(store::shared().set(a.integer("rid"), a.text("key"), a.json("value")));
  });
  add(r, "store|has", {integer("rid"), text("key")},
      [](Ctx&, const Args& a) { return answer(store::shared().has(a.integer("rid"), a.text("key"))); });
  add(r, "store|delete", {integer("rid"), text("key")},
      [](Ctx&, const Args& a) { return answer(store::shared().remove(a.integer("rid"), a.text("key"))); });
  using Fn = Status (store::StoreSet::*)(int64_t);
  // These four share one signature, so a table of member pointers registers them with a single
  // body.
  const std::pair<const char*, Fn> plain[] = {{"store|clear", &store::StoreSet::clear},
                                              {"store|reset", &store::StoreSet::reset},
                                              {"store|reload", &store::StoreSet::reload},
                                              {"store|save", &store::StoreSet::save}};
  // The body copies the member pointer, because it runs long after the table and the loop variable
  // are gone.
  for (const auto& [name, fn] : plain)
    add(r, name, {integer("rid")},
        [fn = fn](Ctx&, const Args& a) { return answer((store::shared().*fn)(a.integer("rid"))); });
  add(r, "store|keys", {integer("rid")}, [](Ctx&, const Args& a) { return answer(store::shared().keys(a.integer("rid"))); });
  add(r, "store|values", {integer("rid")},
      [](Ctx&, const Args& a) { return answer(store::shared().values(a.integer("rid"))); });
  add(r, "store|entries", {integer("rid")},
      [](Ctx&, const Args& a) { return answer(store::shared().entries(a.integer("rid"))); });
  add(r, "store|length", {integer("rid")},
      [](Ctx&, const Args& a) { return answer(store::shared().length(a.integer("rid"))); });
  // Closing goes by the same rid as the store functions, since the store set is what hands those
  // numbers out.
  add(r, "resources|close", {integer("rid")},
      [](Ctx&, const Args& a) { return answer(store::shared().close(a.integer("rid"))); });
}

void register_app(Registry& r) {
  add(r, "app|name", {}, [](Ctx&, const Args&) { return Outcome::resolve(app::kAppName); });
  add(r, "app|version", {}, [](Ctx&, const Args&) { return Outcome::resolve(app::kVersion); });
  add(r, "app|identifier", {}, [](Ctx&, const Args&) { return Outcome::resolve(paths::kAppId); });
  add(r, "app|bundle_type", {}, [](Ctx&, const Args&) { return Outcome::resolve(nullptr); });
  add(r, "app|supports_multiple_windows", {}, [](Ctx&, const Args&) { return Outcome::resolve(false); });
  // Asks the loaded library, so the answer is the WebKitGTK version in use at run time and not the
  // one built against.
  add(r, "app|shell_version", {}, [](Ctx&, const Args&) {
    return Outcome::resolve(fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                        webkit_get_micro_version()));
  });
  // Accepted and answered with null, so that a page calling them gets no rejection; nothing is
  // registered.
  for (const char* fn : {"app|register_listener", "app|remove_listener"})
    add(r, fn, {}, [](Ctx&, const Args&) { return Outcome::resolve(nullptr); });
}

// These helpers work on the text of the path. Only resolve asks the system for anything, the
// current folder, and none of them checks that a file exists.
void register_paths(Registry& r) {
  // Wraps a function from one path to JSON as a command. The body keeps its own copy of f, while r
  // is used only during registration.
  auto one = [&r](const char* fn, std::function<Json(const stdfs::path&)> f) {
    add(r, fn, {text("path")}, [f](Ctx&, const Args& a) { return Outcome::resolve(f(stdfs::path(a.text("path")))); });
  };
  // The part after the last slash: "/a/b.wav" gives "b.wav", and "/a/b/" gives an empty string.
  one("path|basename", [](const stdfs::path& p) { return Json(p.filename().string()); });
  // A trailing slash counts as a last, empty part, so "/a/b/" gives "/a/b" while "/a/b" gives
  // "/a".
  one("path|dirname", [](const stdfs::path& p) { return Json(p.parent_path().string()); });
  // Answers without the dot and with the last extension only: "x.tar.gz" gives "gz". A name such
  // as ".profile" has none.
  one("path|extname", [](const stdfs::path& p) {
    std::string e = p.extension().string();
    // The empty case is kept apart because substr(1) throws on an empty string.
    return Json(e.empty() ? e : e.substr(1));
  });
  one("path|is_absolute", [](const stdfs::path& p) { return Json(p.is_absolute()); });
  // Works on the text alone: "a/./b/../c" becomes "a/c", and symbolic links aren't followed.
  one("path|normalize", [](const stdfs::path& p) { return Json(p.lexically_normal().string()); });
  // Both append the parts in order and differ only in where they begin: join with an empty path,
  // resolve with the current folder.
  for (const char* fn : {"path|join", "path|resolve"}) {
    bool absolute = std::string_view(fn) == "path|resolve";
    add(r, fn, {texts("paths")}, [absolute](Ctx&, const Args& a) {
      stdfs::path p = absolute ? stdfs::current_path() : stdfs::path();
      // An absolute part replaces all that came before it: "a" followed by "/b" gives "/b".
      // Separators are added where needed.
      for (const auto& s : a.texts("paths")) p /= s;
      // Tidied once at the end, so ".." in one part can cancel a folder from an earlier one: "a",
      // "..", "b" gives "b".
      return Outcome::resolve(p.lexically_normal().string());
    });
  }
}

}  // namespace

// The four groups must be registered before the loop below, which fills in only the names that r
// doesn't have yet.
void register_shell(Registry& r) {
  register_events(r);
  register_store(r);
  register_app(r);
  register_paths(r);
  // The rest of the granted list: answered, but with nothing behind it in this shell.
  for (const std::string& fn : capability::allowed_functions()) {
    if (r.find(fn)) continue;
    // Each body keeps its own copy of the name for the message. It declares no arguments, as it
    // reads none.
    r.add({fn, Mode::sync, {}, [fn](Ctx&, const Args&) {
             return Outcome::reject(fmt::format("{} is not available in this shell", fn));
           }});
  }
}

}  // namespace tq::commands
