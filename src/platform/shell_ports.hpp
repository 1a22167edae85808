#pragma once
// What the back end needs of the desktop shell, as interfaces: system notifications, global
// shortcuts, the tray's refresh and the main window. The GTK implementations (libnotify,
// keybinder, AppIndicator) live in the app layer; tests use the fakes in tests/fakes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tq::shell_ports {

// Modifier bits of a global shortcut.
enum Modifier : uint32_t {
  kAlt = 1u << 0,
  kCtrl = 1u << 1,
  kShift = 1u << 2,
  kSuper = 1u << 3,
};

// One key with its modifiers. The key is named by its W3C keyboard-event code ("KeyR",
// "Digit1", "F5", "Space", "Slash", ...).
struct Shortcut {
  uint32_t modifiers = 0;
  std::string key;
  bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
  Shortcut shortcut;
  ShortcutState state = ShortcutState::Pressed;
};

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // A failure carries the platform's text; a shortcut held elsewhere says "already registered".
  virtual Status register_shortcut(const Shortcut& s) = 0;
  virtual Status unregister_shortcut(const Shortcut& s) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Status notify(const std::string& title, const std::string& body) = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Rebuilds the tray's title and menu from the current state. Never fails.
  virtual void refresh_retro() = 0;
  // True when the tray icon exists.
  virtual bool retro_indicator_ready() = 0;
};

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Shows, unminimizes and focuses the main window; errors are ignored.
  virtual void show_main_window() = 0;
};

// A file-save dialog. The answer comes once, on any thread: the chosen local path, or none
// when the user cancelled (or chose something that is not a local file). A dialog that goes
// away without answering drops the callback uncalled.
struct SaveRequest {
  std::string file_name;
  std::string filter_name;
  std::vector<std::string> extensions;         // without the dot
  std::optional<std::filesystem::path> start;  // the folder to open in; none: the dialog's own
};

class SaveDialog {
 public:
  using Answer = std::function<void(std::optional<std::filesystem::path>)>;
  virtual ~SaveDialog() = default;
  virtual void ask(const SaveRequest& request, Answer answer) = 0;
};

}  // namespace tq::shell_ports
