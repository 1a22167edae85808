/*
 * Connects the shell ports to GTK, keybinder, libnotify and the session bus. A shortcut request
 * goes from MainThreadShortcuts to the main thread, where a KeybinderShortcuts made on first use
 * turns it into an accelerator string and binds it; a key press comes back through on_key and fire
 * to the handler. The save dialog is also posted to the main thread, but its answer arrives later
 * through a callback, while shortcut callers block for theirs. Builds without keybinder or
 * libnotify keep the same classes, and their requests return errors.
 */
#include "app/shell_gtk.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <future>


#ifdef TQ_HAVE_KEYBINDER
#include <keybinder.h>
#endif
#ifdef TQ_HAVE_LIBNOTIFY
#include <libnotify/notify.h>
#endif

#include "app/desktop.hpp"
#include "app/runtime.hpp"
#include "app/tray.hpp"
#include "app/version.hpp"

namespace tq::app::shell_gtk {

namespace {
// A call to the bus daemon answering a list of names or a boolean; nothing on failure.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const GVariantType* type) {
  // Each call waits at most 2000 ms. No error object is asked for, so a failure shows only as
  // null; a non-null reply belongs to the caller, who must unref it.
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, args, type, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
}
}  // namespace

// Notifications need no permission here; they work when a notification server is on the
// session bus, or can be started by it on demand (most desktops start theirs that way).
std::string notification_state() {
  constexpr const char* kName = "org.freedesktop.Notifications";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return "denied";
  bool has = false;
  // A running server is the quick answer; the list of startable names is fetched only when nobody
  // owns the name yet.
  if (GVariant* r = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"))) {
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    has = b;
    g_variant_unref(r);
  }
  if (!has)
    if (GVariant* r = ask_bus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
      GVariantIter* it = nullptr;
      const gchar* name = nullptr;
      // The iterator is allocated here and freed below, while "&s" lends each name out of the
      // reply without a copy, so the reply must outlive the loop.
      g_variant_get(r, "(as)", &it);
      while (!has && g_variant_iter_next(it, "&s", &name)) has = g_strcmp0(name, kName) == 0;
      g_variant_iter_free(it);
      g_variant_unref(r);
    }
  g_object_unref(bus);
  return has ? "granted" : "denied";
}

std::optional<std::string> x_key_name(const std::string& code) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  };
  // The length check comes first, so code[3] exists when it is read; the same holds for code[5] in
  // the digit case.
  if (code.size() == 4 && code.rfind("Key", 0) == 0 && code[3] >= 'A' && code[3] <= 'Z') return lower(code.substr(3));
  if (code.size() == 6 && code.rfind("Digit", 0) == 0 && code[5] >= '0' && code[5] <= '9') return code.substr(5);
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F' &&
      std::all_of(code.begin() + 1, code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return code;
  // Matching is exact and case-sensitive. Many names differ by more than case, such as "Enter" to
  // "Return" and "Backquote" to "grave"; a code in none of the groups ends as nullopt, which
  // registration reports as an unsupported key.
  static const std::pair<const char*, const char*> named[] = {
      {"Space", "space"}, {"Slash", "slash"}, {"Backslash", "backslash"}, {"Comma", "comma"}, {"Period", "period"},
      {"Semicolon", "semicolon"}, {"Quote", "apostrophe"}, {"Minus", "minus"}, {"Equal", "equal"},
      {"BracketLeft", "bracketleft"}, {"BracketRight", "bracketright"}, {"Backquote", "grave"}, {"Enter", "Return"},
      {"Tab", "Tab"}, {"Escape", "Escape"}, {"Backspace", "BackSpace"}, {"ArrowUp", "Up"}, {"ArrowDown", "Down"},
      {"ArrowLeft", "Left"}, {"ArrowRight", "Right"}, {"Home", "Home"}, {"End", "End"}, {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"}, {"Insert", "Insert"}, {"Delete", "Delete"},
  };
  for (auto [w3c, x] : named)
    if (code == w3c) return std::string(x);
  return std::nullopt;
}

std::optional<std::string> accelerator(const shell_ports::Shortcut& s) {
  auto key = x_key_name(s.key);
  if (!key) return std::nullopt;
  std::string a;
  // modifiers is a bit mask tested in a fixed order, so Shift and Ctrl with "KeyR" give
  // "<Ctrl><Shift>r" however they were combined.
  if (s.modifiers & shell_ports::kCtrl) a += "<Ctrl>";
  if (s.modifiers & shell_ports::kAlt) a += "<Alt>";
  if (s.modifiers & shell_ports::kShift) a += "<Shift>";
  if (s.modifiers & shell_ports::kSuper) a += "<Super>";
  return a + *key;
}

// What keybinder hands back on a key press. It gets a raw pointer to this, so each binding sits in
// its own heap block, whose address holds when the vector grows, and must live until it is
// unbound.
struct KeybinderShortcuts::Binding {
  KeybinderShortcuts* owner;
  shell_ports::Shortcut shortcut;
  std::string accel;
};

#ifdef TQ_HAVE_KEYBINDER
namespace {
void on_key(const char*, void* data) {
  auto* b = static_cast<KeybinderShortcuts::Binding*>(data);
  shell_ports::ShortcutEvent ev{b->shortcut, shell_ports::ShortcutState::Pressed};
  b->owner->fire(ev);
}
}  // namespace
#endif

KeybinderShortcuts::KeybinderShortcuts(Handler h) : handler_(std::move(h)) {
#ifdef TQ_HAVE_KEYBINDER
  keybinder_init();
#endif
}

KeybinderShortcuts::~KeybinderShortcuts() {
  // Each pass removes one binding, since registration refuses duplicates and the lookup therefore
  // finds this very entry. The shortcut is copied because unregistering destroys the binding that
  // holds it.
  while (!bindings_.empty()) {
    shell_ports::Shortcut s = bindings_.back()->shortcut;
    (void)unregister_shortcut(s);
  }
}

void KeybinderShortcuts::fire(const shell_ports::ShortcutEvent& ev) {
  if (handler_) handler_(ev);
}

Status KeybinderShortcuts::register_shortcut(const shell_ports::Shortcut& s) {
  for (auto& b : bindings_)
    if (b->shortcut == s) return make_error("HotKey already registered");
  auto accel = accelerator(s);
  if (!accel) return make_error("unsupported key {}", s.key);
#ifdef TQ_HAVE_KEYBINDER
  auto b = std::make_unique<Binding>(Binding{this, s, *accel});
  // On failure the binding dies with this scope and nothing is recorded. On success the move into
  // the vector leaves the pointer given to keybinder valid.
  if (!keybinder_bind(b->accel.c_str(), on_key, b.get())) return make_error("HotKey already registered");
  bindings_.push_back(std::move(b));
  return ok();
#else
  return make_error("global shortcuts are not available in this build");
#endif
}

Status KeybinderShortcuts::unregister_shortcut(const shell_ports::Shortcut& s) {
  auto it = std::find_if(bindings_.begin(), bindings_.end(), [&](auto& b) { return b->shortcut == s; });
  // Removing a shortcut that is not bound counts as success, so callers may repeat the call.
  if (it == bindings_.end()) return ok();
#ifdef TQ_HAVE_KEYBINDER
  // Unbind before the erase: until then keybinder can still call on_key with a pointer to this
  // binding.
  keybinder_unbind_all((*it)->accel.c_str());
#endif
  bindings_.erase(it);
  return ok();
}

namespace {
bool has_x11_display();
}

MainThreadShortcuts::MainThreadShortcuts(MainThread& main, KeybinderShortcuts::Handler h)
    : main_(main), handler_(std::move(h)) {}

MainThreadShortcuts::~MainThreadShortcuts() {
  // The bindings belong to the main thread; the process never tears this down while it runs.
  if (inner_) main_.post([inner = std::move(inner_)]() mutable { inner.reset(); });
}

// Runs fn on the main thread and carries its Status back through a promise. The promise is shared
// because the posted step may outlast a caller that gave up after five seconds; a timeout does not
// cancel the step, which can still take effect later.
Status MainThreadShortcuts::on_main(std::function<Status(KeybinderShortcuts&)> fn) {
  auto done = std::make_shared<std::promise<Status>>();
  auto fut = done->get_future();
  main_.post([this, fn = std::move(fn), done] {
    if (!has_x11_display()) {
      done->set_value(make_error("global shortcuts need an X display"));
      return;
    }
    // Made only after the display check, because the constructor already initialises keybinder.
    if (!inner_) inner_ = std::make_shared<KeybinderShortcuts>(handler_);
    done->set_value(fn(*inner_));
  });
  // A main loop that does not answer (quitting) must not hold a task for ever.
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    return make_error("the main thread did not answer the shortcut request");
  return fut.get();
}

Status MainThreadShortcuts::register_shortcut(const shell_ports::Shortcut& s) {
  // Captures the shortcut by value: after a timeout the caller's reference may be gone when the
  // step runs.
  return on_main([s](KeybinderShortcuts& k) { return k.register_shortcut(s); });
}

Status MainThreadShortcuts::unregister_shortcut(const shell_ports::Shortcut& s) {
  return on_main([s](KeybinderShortcuts& k) { return k.unregister_shortcut(s); });
}

Status LibnotifyNotifier::notify(const std::string& title, const std::string& body) {
#ifdef TQ_HAVE_LIBNOTIFY
  // Initialised on the first notification; later calls find it done and skip notify_init.
  if (!notify_is_initted() && !notify_init(kAppName)) return make_error("notifications are not available");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* err = nullptr;
  bool shown = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!shown) {
    // The message is copied before g_clear_error frees it.
    std::string why = err ? err->message : "notification not shown";
    g_clear_error(&err);
    return make_error("{}", why);
  }
  return ok();
#else
  (void)title;
  (void)body;
  return make_error("notifications are not available in this build");
#endif
}

void TrayPort::refresh_retro() { tray::refresh_retro(); }
bool TrayPort::retro_indicator_ready() { return tray::retro_indicator_ready(); }
void MainWindowPort::show_main_window() { desktop::show_main_window(); }

std::optional<std::filesystem::path> downloads_dir() {
  // GLib owns this string, so it is not freed here.
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!d || !*d) return std::nullopt;
  return std::filesystem::path(d);
}

namespace {
// Carries the dialog and its callback from ask to on_save_response, which takes ownership and
// frees it.
struct SaveRun {
  GtkFileChooserNative* chooser = nullptr;
  shell_ports::SaveDialog::Answer answer;
};

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<SaveRun> run(static_cast<SaveRun*>(data));
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // A remote location has no local path: that counts as no choice.
    if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(f);
      g_free(f);
    }
  }
  // Destroying the dialog does not drop the reference that ask received on creating it, so that
  // one is released separately. The answer runs last, when the dialog is already gone.
  gtk_native_dialog_destroy(dialog);
  g_object_unref(run->chooser);
  run->answer(std::move(chosen));
}
}  // namespace

void GtkSaveDialog::ask(const shell_ports::SaveRequest& request, Answer answer) {
  // The request is copied and the answer moved into the closure, since ask may return before it
  // runs. The closure is mutable so that the answer can be moved on into the SaveRun.
  on_main_([request, answer = std::move(answer)]() mutable {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Save Receipt", desktop::main_window() ? GTK_WINDOW(desktop::main_window()) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    gtk_file_chooser_set_current_name(fc, request.file_name.c_str());
    if (request.start) gtk_file_chooser_set_current_folder(fc, request.start->c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    // Extensions come without the dot: "pdf" becomes the pattern "*.pdf".
    for (const auto& ext : request.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(fc, filter);  // the chooser takes the filter
    auto* run = new SaveRun{chooser, std::move(answer)};
    g_signal_connect(chooser, "response", G_CALLBACK(on_save_response), run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

}  // namespace tq::app::shell_gtk

// Last: Xlib's headers define macros (Status among them) that clash with our names.
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tq::app::shell_gtk {
namespace {
bool has_x11_display() {
#ifdef GDK_WINDOWING_X11
  // Having X11 support compiled in is not enough: under Wayland the default display is of another
  // type, and it is null when none was opened.
  GdkDisplay* d = gdk_display_get_default();
  return d && GDK_IS_X11_DISPLAY(d);
#else
  return false;
#endif
}
}  // namespace
}  // namespace tq::app::shell_gtk
