/*
 * Decides whether a window may call one of the shell's functions, by comparing the full command
 * name with a fixed list. The table groups function names by area; allowed_functions joins them
 * once into complete names, and check searches that list. A function missing from the table is
 * refused, so granting or withdrawing one means editing the table alone.
 */
#include "app/capability.hpp"

#include <algorithm>

namespace tq::capability {

namespace {

// The default permission sets of the shell's core (app, event, image, menu, path, resources,
// tray, webview, window) and of the autostart, notification, store and updater plugins. The
// window group holds queries and the title-bar maximize toggle only: nothing that shows,
// hides, closes, moves, resizes or focuses the window; dialogs and global shortcuts are the
// back end's alone.
struct Group {
  // Becomes the part of the command name before the bar, so it must match the caller's spelling
  // exactly.
  const char* name;
  std::vector<const char*> functions;
};
// The vectors are filled during program start-up, so allowed_functions should not be called from
// another file's static initialiser: it could cache an incomplete list.
const Group kGroups[] = {
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
             "supports_multiple_windows", "version", "shell_version"}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                      "register_action_types", "register_listener", "remove_active", "request_permission",
                      "show"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
              "resolve_directory"}},
    {"resources", {"close"}},
    {"store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
               "reset", "save", "set", "values"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
              "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
              "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                "title"}},
};

}  // namespace

const std::vector<std::string>& allowed_functions() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Initialisation of a local static is thread-safe. The entry "version" under "app"
  // becomes kPrefix followed by "app|version".
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    for (const Group& g : kGroups)
      for (const char* f : g.functions) v.push_back(std::string(kPrefix) + g.name + "|" + f);
    return v;
  }();
  return all;
}

// substr shortens itself to what is there, so a command shorter than the prefix compares unequal
// instead of failing.
bool is_shell_function(std::string_view command) { return command.substr(0, kPrefix.size()) == kPrefix; }

// Commands without the prefix pass at once, whatever the window, as this list does not cover them.
// A shell function needs both the expected window label and an exact entry in the list; if either
// is missing, the same error is returned.
Status check(std::string_view window_label, std::string_view command) {
  if (!is_shell_function(command)) return ok();
  const auto& all = allowed_functions();
  bool granted = std::find(all.begin(), all.end(), command) != all.end();
  if (window_label != kWindowLabel || !granted)
    return make_error("{} not allowed: the capability `{}` does not grant it to window `{}`", command,
                      kIdentifier, window_label);
  return ok();
}

}  // namespace tq::capability
