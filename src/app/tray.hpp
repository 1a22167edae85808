#pragma once
// The tray icon (Ayatana AppIndicator) with its menu and label, the in-window app menu, and
// the handlers of both. Updates may come from any thread; they are carried to the main loop.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell_ports.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tq::app {
class App;
}

namespace tq::app::tray {

inline constexpr const char* kTrayId = "tarnquill-tray";

struct MenuItem {
  enum class Kind { item, disabled, check, separator };
  std::string id;
  std::string title;
  Kind kind = Kind::item;
  bool checked = false;
};

// Duvez-Ureved's side of the tray: armed minutes (none when not armed), and its actions.
struct RetroHooks {
  std::function<std::optional<uint32_t>()> armed_minutes;
  std::function<void(const std::string& entry)> trigger_capture;
  std::function<void()> disarm_from_menu;
  // The registered hotkey while not disarmed.
  std::function<std::optional<shell_ports::Shortcut>()> active_hotkey;
};
void set_retro_hooks(RetroHooks h);

// The menu's items, top to bottom.
std::vector<MenuItem> build_menu(std::optional<uint32_t> armed_minutes, bool autostart);
std::optional<std::string> compose_title(bool armed, std::optional<uint32_t> connections);
std::string compose_tooltip(std::optional<uint32_t> connections);

// The open meeting session's connection count (none: no session); applies the title when
// it changed. Any thread.
void set_meeting_connections(std::optional<uint32_t> connections);

// Builds the tray and the app menu on the main thread; without a tray host the app stays
// usable through its window.
void start(App& app, GtkWidget* main_window);
// Removes the tray and forgets the application (tests; the product never tears down).
void stop();
// Whether the tray icon exists and a status-notifier host shows it.
bool retro_indicator_ready();
// Title and tooltip, and the menu; any thread.
void apply_title();
void refresh_retro();

void on_tray_menu_event(App& app, const std::string& id);
void on_app_menu_event(App& app, const std::string& id);
// A press of the registered hotkey starts a capture; releases and other keys do nothing.
void on_global_shortcut(App& app, const shell_ports::ShortcutEvent& ev);

}  // namespace tq::app::tray
