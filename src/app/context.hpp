#pragma once
// The application context: the fixed configuration the shell starts with (identity, the
// main window, the bundle's helper programs, the updater settings, the capability and the
// embedded front end). Built once at start-up from build-time constants; read-only after.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tq::app {

struct SemVer {
  int major = 0, minor = 0, patch = 0;
  std::string pre;  // text after "-", if any
};
// "MAJOR.MINOR.PATCH" with an optional "-pre" part; nothing else.
Result<SemVer> parse_semver(const std::string& text);

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url = "index.html";
  int width = 1100, height = 720;
  int min_width = 1000, min_height = 640;
  bool visible = true, focused = true, resizable = true, maximizable = true, minimizable = true;
  bool closable = true, decorated = true, file_drop = true;
  bool fullscreen = false, maximized = false, always_on_top = false, always_on_bottom = false;
  bool all_workspaces = false, skip_taskbar = false, private_browsing = false, zoom_hotkeys = false;
  bool center = false;  // the system places the window
};

struct HelperProgram {
  std::string name;                       // "sonvesta"
  std::optional<std::string> build_path;  // where this build put it, when it builds it
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // the release manifest
  std::string pubkey;                  // base64 of a minisign public key file; empty refuses all
};

struct AppContext {
  std::string product_name;
  std::string identifier;
  std::string version_text;
  SemVer version;
  std::string description;
  std::string short_name;
  std::vector<std::string> authors;
  std::string dev_url;
  WindowConfig main_window;
  std::vector<HelperProgram> helpers;
  UpdaterConfig updater;
  std::string capability;
  // The default window icon: 32 x 32 RGBA.
  std::vector<uint8_t> icon_rgba;
  int icon_size = 32;
};

// Builds the whole context; a failure is a programming error (start-up ends with 101).
Result<AppContext> generate_app_context();

// A helper program of the bundle: at its build path, else next to the executable.
Result<std::filesystem::path> helper_path(const AppContext& ctx, const std::string& name);

}  // namespace tq::app
