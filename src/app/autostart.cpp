/*
 * Turns launch at login on and off by writing or deleting one desktop entry. The file itself is
 * the only state, so is_enabled reads it afresh and sees changes made by other programs.
 */
#include "app/autostart.hpp"

#include "app/version.hpp"
#include "platform/paths.hpp"
#include "util/fs.hpp"

namespace tq::app::autostart {
namespace stdfs = std::filesystem;

stdfs::path entry_path() {
  // config_dir() is the app's own folder inside $XDG_CONFIG_HOME.
  return paths::config_dir().parent_path() / "autostart" / (std::string(paths::kAppId) + ".desktop");
}

std::string entry_text(const stdfs::path& program) {
  // Quoted as desktop entries want: inside double quotes, " ` $ \ are escaped.
  std::string quoted = "\"";
  // Two passes, in this order: a $ in the path becomes \$ here and \\$ below, while a single
  // backslash ends up as four.
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string esc;  // then the value's own escaping of the backslash
  for (char c : quoted) {
    if (c == '\\') esc += "\\\\";
    else esc += c;
  }
  return "[Desktop Entry]\nType=Application\nName=" + std::string(kAppName) + "\nExec=" + esc +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<bool> is_enabled() {
  stdfs::path p = entry_path();
  std::error_code ec;
  // A missing entry simply means off; only a failed lookup is an error.
  if (!stdfs::exists(p, ec)) return ec ? Result<bool>(make_error("read {}: {}", p.string(), ec.message())) : false;
  TQ_TRY_ASSIGN(auto text, fs::read_file(p));
  // The leading line feed ties each match to the start of a line.
  return text.find("\nHidden=true") == std::string::npos &&
         text.find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
}

Status set_enabled(bool on) {
  stdfs::path p = entry_path();
  if (!on) {
    std::error_code ec;
    // Removing an absent file sets no error, so switching off twice succeeds.
    stdfs::remove(p, ec);
    if (ec) return make_error("remove {}: {}", p.string(), ec.message());
    return ok();
  }
  TQ_TRY_ASSIGN(auto exe, paths::executable_path());
  TQ_TRY(paths::ensure_dir(p.parent_path()));
  return fs::write_file_atomic(p, entry_text(exe));
}

}  // namespace tq::app::autostart
