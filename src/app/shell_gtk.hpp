#pragma once
// The desktop's implementations of the shell ports: global shortcuts through keybinder,
// notifications through libnotify, the tray and the main window through the tray module.
// All calls run on the main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell_ports.hpp"

namespace tq::app {
class MainThread;
}

namespace tq::app::shell_gtk {

// The X key name of a keyboard-event code ("KeyR" -> "r", "Digit1" -> "1"); none when unknown.
std::optional<std::string> x_key_name(const std::string& code);
// The keybinder accelerator ("<Ctrl><Alt>r").
std::optional<std::string> accelerator(const shell_ports::Shortcut& s);

class KeybinderShortcuts final : public shell_ports::GlobalShortcuts {
 public:
  using Handler = std::function<void(const shell_ports::ShortcutEvent&)>;
  explicit KeybinderShortcuts(Handler h);
  ~KeybinderShortcuts() override;
  Status register_shortcut(const shell_ports::Shortcut& s) override;
  Status unregister_shortcut(const shell_ports::Shortcut& s) override;
  // Delivers one key event to the handler.
  void fire(const shell_ports::ShortcutEvent& ev);

  struct Binding;

 private:
  Handler handler_;
  std::vector<std::unique_ptr<Binding>> bindings_;
};

// "granted" when a notification server is on the session bus or the bus can start one on
// demand; "denied" otherwise. Waits for the bus: not for the main thread.
std::string notification_state();

// The shortcuts as callers on any thread use them: each call runs on the main thread (where
// keybinder must run) and is waited for. Without an X display nothing can be grabbed.
class MainThreadShortcuts final : public shell_ports::GlobalShortcuts {
 public:
  MainThreadShortcuts(MainThread& main, KeybinderShortcuts::Handler h);
  ~MainThreadShortcuts() override;
  Status register_shortcut(const shell_ports::Shortcut& s) override;
  Status unregister_shortcut(const shell_ports::Shortcut& s) override;

 private:
  Status on_main(std::function<Status(KeybinderShortcuts&)> fn);
  MainThread& main_;
  KeybinderShortcuts::Handler handler_;
  std::shared_ptr<KeybinderShortcuts> inner_;  // made and used on the main thread only
};

class LibnotifyNotifier final : public shell_ports::Notifier {
 public:
  Status notify(const std::string& title, const std::string& body) override;
};

class TrayPort final : public shell_ports::Tray {
 public:
  void refresh_retro() override;
  bool retro_indicator_ready() override;
};

// GtkFileChooserNative (the desktop portal's dialog where there is one), run on the main
// thread; the user's Downloads folder is the starting folder unless the request names one.
class GtkSaveDialog final : public shell_ports::SaveDialog {
 public:
  explicit GtkSaveDialog(std::function<void(std::function<void()>)> on_main) : on_main_(std::move(on_main)) {}
  void ask(const shell_ports::SaveRequest& request, Answer answer) override;

 private:
  std::function<void(std::function<void()>)> on_main_;
};

// The XDG Downloads folder, when the desktop names one.
std::optional<std::filesystem::path> downloads_dir();

class MainWindowPort final : public shell_ports::MainWindow {
 public:
  void show_main_window() override;
};

}  // namespace tq::app::shell_gtk
