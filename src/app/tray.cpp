/*
 * Shows the tray indicator and the window's menu bar, and routes their clicks to the application.
 * State flows one way: setters store a value under g_mu, then post a redraw to the main thread,
 * which reads the values again and rebuilds the menu or label from them. Clicks return as string
 * ids attached to the widgets, and the event functions turn them into desktop calls or retro
 * hooks. start must run before any of this has an effect, because without g_app posted work is
 * dropped, and stop returns the module to that state.
 */
#include "app/tray.hpp"

#include <gtk/gtk.h>
#ifdef TQ_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

#include <atomic>
#include <mutex>

#include "app/autostart.hpp"
#include "app/desktop.hpp"
#include "app/lib.hpp"
#include "app/updater.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"

namespace tq::app::tray {
namespace {

std::mutex g_mu;  // guards the three values below, each held for one read or update
RetroHooks g_retro;
std::optional<uint32_t> g_connections;
// Read without g_mu, hence atomic. It is null before start and after stop, which turns on_main and
// the click handlers into no-ops.
std::atomic<App*> g_app{nullptr};

// Main-thread only.
#ifdef TQ_HAVE_APPINDICATOR
AppIndicator* g_indicator = nullptr;
#endif
// Whether a status-notifier host shows the indicator: without one the icon exists but
// nobody sees it.
std::atomic<bool> g_connected{false};

// The hook is copied under the lock and called after it is released, so it may call back into this
// module without deadlocking on g_mu. An unset hook reads the same as not armed.
std::optional<uint32_t> armed_minutes() {
  std::function<std::optional<uint32_t>()> f;
  {
    std::lock_guard lk(g_mu);
    f = g_retro.armed_minutes;
  }
  return f ? f() : std::nullopt;
}

std::optional<uint32_t> connections() {
  std::lock_guard lk(g_mu);
  return g_connections;
}

// A failed query reads as off, so the menu then shows no check mark.
bool autostart_enabled() {
  auto r = autostart::is_enabled();
  return r.ok() && r.value();
}

void on_main(std::function<void()> fn) {
  if (App* a = g_app.load()) a->main_thread().post(std::move(fn));
}

#ifdef TQ_HAVE_APPINDICATOR
void on_activate(GtkMenuItem* item, gpointer) {
  // The widget owns this text. The call below makes a std::string from it, so the id stays valid
  // even if the handler leads to the menu being replaced.
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tq-id"));
  // A check item toggles itself before it reports; the handler sets the state it wants.
  if (App* a = g_app.load(); a && id) on_tray_menu_event(*a, id);
}

// Returns a new menu and, through open_item, a borrowed pointer to the "tray_open" entry. That
// pointer is written only when the entry exists, so the caller starts it at null.
GtkWidget* gtk_menu_of(const std::vector<MenuItem>& items, GtkWidget** open_item) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& it : items) {
    GtkWidget* w;
    switch (it.kind) {
      case MenuItem::Kind::separator: w = gtk_separator_menu_item_new(); break;
      case MenuItem::Kind::check:
        w = gtk_check_menu_item_new_with_label(it.title.c_str());
        // Set before the signal is connected below: changing the state emits "activate", which
        // would otherwise look like a click and toggle autostart on every rebuild.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
        break;
      default: w = gtk_menu_item_new_with_label(it.title.c_str());
    }
    if (it.kind == MenuItem::Kind::disabled) gtk_widget_set_sensitive(w, FALSE);
    if (!it.id.empty()) {
      gtk_widget_set_name(w, it.id.c_str());
      // The id is duplicated because the item list is gone once the menu is built; g_free releases
      // the copy along with the widget.
      g_object_set_data_full(G_OBJECT(w), "tq-id", g_strdup(it.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(on_activate), nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    if (it.id == "tray_open") *open_item = w;
  }
  gtk_widget_show_all(menu);
  return menu;
}
#endif

void set_menu_now() {
#ifdef TQ_HAVE_APPINDICATOR
  if (!g_indicator) return;
  // The middle click opens the window (indicators keep the left click for the menu). The
  // old target goes with the old menu, so it is let go first.
  app_indicator_set_secondary_activate_target(g_indicator, nullptr);
  GtkWidget* open_item = nullptr;
  // The menu is rebuilt whole from the current state, so armed entries and the check mark cannot
  // lag behind separately.
  GtkWidget* menu = gtk_menu_of(build_menu(armed_minutes(), autostart_enabled()), &open_item);
  app_indicator_set_menu(g_indicator, GTK_MENU(menu));
  if (open_item) app_indicator_set_secondary_activate_target(g_indicator, open_item);
#endif
}

void apply_title_now() {
#ifdef TQ_HAVE_APPINDICATOR
  if (!g_indicator) return;
  auto c = connections();
  auto title = compose_title(armed_minutes().has_value(), c);
  // An empty label clears the text. The last argument is a sample of the longest likely label,
  // which lets the host reserve a steady width.
  app_indicator_set_label(g_indicator, title ? title->c_str() : "", "● 000");
  // Indicators have no tooltip; hosts show the title in its place.
  app_indicator_set_title(g_indicator, compose_tooltip(c).c_str());
#endif
}

void on_app_menu_item(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tq-id"));
  if (App* a = g_app.load(); a && id) on_app_menu_event(*a, id);
}

// The app menu lives in the window: a menu bar above the web view.
void install_app_menu(GtkWidget* window) {
  // A window holds a single child, so the web view is taken out and put back inside a vertical box
  // below the menu bar.
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (!child) return;
  // Removing the child drops the window's reference, which may be the last one. This extra
  // reference keeps the child alive until the box holds it, and is then released.
  g_object_ref(child);
  gtk_container_remove(GTK_CONTAINER(window), child);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* top = gtk_menu_item_new_with_label("Tarnquill");
  GtkWidget* menu = gtk_menu_new();
  struct Entry {
    const char* id;
    const char* title;
  };
  for (Entry e : {Entry{"app_check_updates", "Check for Updates…"}, Entry{"app_quit", "Quit Tarnquill"}}) {
    GtkWidget* w = gtk_menu_item_new_with_label(e.title);
    gtk_widget_set_name(w, e.id);
    g_object_set_data_full(G_OBJECT(w), "tq-id", g_strdup(e.id), g_free);
    g_signal_connect(w, "activate", G_CALLBACK(on_app_menu_item), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  // Expand and fill are on for the content and off for the bar, so the content takes all the
  // remaining height.
  gtk_box_pack_start(GTK_BOX(box), child, TRUE, TRUE, 0);
  g_object_unref(child);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(box);
}

}  // namespace

void set_retro_hooks(RetroHooks h) {
  {
    std::lock_guard lk(g_mu);
    g_retro = std::move(h);
  }
  // Called after the lock's scope has ended, because the redraw takes g_mu again.
  refresh_retro();
}

// Depends on its arguments alone. The ids are a contract with on_tray_menu_event, and gtk_menu_of
// looks for "tray_open", so renaming one means changing it there too. With armed at 10 the status
// line reads "armed (last 10 min)"; without a value the whole armed group is left out.
std::vector<MenuItem> build_menu(std::optional<uint32_t> armed, bool autostart) {
  using K = MenuItem::Kind;
  std::vector<MenuItem> m = {{"tray_open", "Open Tarnquill"}, {"tray_todos", "To-Dos"}};
  if (armed) {
    m.push_back({"", "", K::separator});
    m.push_back({"tray_retro_status", fmt::format("Duvez-Ureved: armed (last {} min)", *armed), K::disabled});
    m.push_back({"tray_retro_start", fmt::format("Start recording with last {} min", *armed)});
    m.push_back({"tray_retro_disarm", "Disarm Duvez-Ureved"});
  }
  m.push_back({"", "", K::separator});
  m.push_back({"tray_autostart", "Launch at login", K::check, autostart});
  m.push_back({"tray_check_updates", "Check for Updates…"});
  m.push_back({"", "", K::separator});
  m.push_back({"tray_quit", "Quit Tarnquill"});
  return m;
}

// Armed with 12 connections gives "● 12", armed without a count "●", not armed with zero "0". With
// neither there is no title at all, which the caller shows as an empty label.
std::optional<std::string> compose_title(bool armed, std::optional<uint32_t> c) {
  if (armed) return c ? fmt::format("● {}", *c) : std::string("●");
  if (c) return std::to_string(*c);
  return std::nullopt;
}

// No count and a count of zero differ: the first gives the bare name, the second says that the
// meeting has no connections.
std::string compose_tooltip(std::optional<uint32_t> c) {
  if (!c) return "Tarnquill";
  if (*c == 0) return "Tarnquill: no connections this meeting";
  if (*c == 1) return "Tarnquill: 1 connection this meeting";
  return fmt::format("Tarnquill: {} connections this meeting", *c);
}

void set_meeting_connections(std::optional<uint32_t> c) {
  {
    std::lock_guard lk(g_mu);
    // An unchanged count returns early, so repeated updates post no redraws.
    if (g_connections == c) return;
    g_connections = c;
  }
  apply_title();
}

void apply_title() { on_main(apply_title_now); }

void refresh_retro() {
  // The indicator is checked inside the posted step because g_indicator belongs to the main
  // thread, while callers may be elsewhere.
  on_main([] {
#ifdef TQ_HAVE_APPINDICATOR
    if (!g_indicator) {
      log("[tray] ", "refresh_retro: tray missing");
      return;
    }
#endif
    apply_title_now();
    set_menu_now();
  });
}

bool retro_indicator_ready() {
#ifdef TQ_HAVE_APPINDICATOR
  return g_indicator != nullptr && g_connected.load();
#else
  return false;
#endif
}

void start(App& app, GtkWidget* main_window) {
  // Set first, since clicks and posted redraws find the application only through this pointer.
  g_app = &app;
  if (main_window) install_app_menu(main_window);
#ifdef TQ_HAVE_APPINDICATOR
  // The indicator asks for the bus and watches for the host at once; when the host is
  // already there it may be found before the indicator's own connection exists, and the
  // indicator never registers. A connection made here first (kept for the process) is
  // ready for it.
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  (void)bus;
  g_indicator = app_indicator_new(kTrayId, "audio-input-microphone-symbolic", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!g_indicator) {
    log("[tray] ", "tray could not be created; the window stays the way in");
    return;
  }
  g_signal_connect(g_indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer) {
                     g_connected = connected;
                     log("[tray] ", "status-notifier host {}", connected ? "connected" : "gone");
                   }),
                   nullptr);
  app_indicator_set_title(g_indicator, "Tarnquill");
  // A new indicator starts passive, which hosts may hide; active makes it show.
  app_indicator_set_status(g_indicator, APP_INDICATOR_STATUS_ACTIVE);
  set_menu_now();
  apply_title_now();
#else
  log("[tray] ", "built without a tray; the window stays the way in");
#endif
}

void stop() {
  // Cleared first, so no new work is posted during teardown. Steps already queued find g_indicator
  // null and return.
  g_app = nullptr;
#ifdef TQ_HAVE_APPINDICATOR
  if (g_indicator) {
    app_indicator_set_secondary_activate_target(g_indicator, nullptr);
    // Matches on the null user data that start connected with. Disconnecting before the unref
    // keeps a late signal from setting g_connected again.
    g_signal_handlers_disconnect_matched(g_indicator, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, nullptr);
    g_object_unref(g_indicator);
    g_indicator = nullptr;
    g_connected = false;
  }
#endif
}

void on_tray_menu_event(App& app, const std::string& id) {
  if (id == "tray_open") {
    desktop::show_main_window();
  } else if (id == "tray_todos") {
    desktop::show_main_window();
    app.events().emit("nav://todos", nullptr);
  } else if (id == "tray_autostart") {
    auto on = autostart::is_enabled();
    // A failed query counts as off, so the click then tries to enable autostart.
    bool enable = !(on.ok() && on.value());
    Status st = autostart::set_enabled(enable);
    if (!st.ok()) log("[tray] ", "toggle autostart failed: {}", st.error().chain());
    // Rebuilt after the click's own handling, so the check mark follows the new state.
    on_main(set_menu_now);
  } else if (id == "tray_check_updates") {
    desktop::request_menu_check(app);
  } else if (id == "tray_retro_start" || id == "tray_retro_disarm") {
    RetroHooks h;
    {
      std::lock_guard lk(g_mu);
      h = g_retro;
    }
    // The hooks run on a copy, outside the lock, since they may call refresh_retro or
    // set_retro_hooks. The argument names the source of the trigger: "menubar" here, "hotkey" for
    // the global shortcut.
    if (id == "tray_retro_start" && h.trigger_capture) h.trigger_capture("menubar");
    if (id == "tray_retro_disarm" && h.disarm_from_menu) h.disarm_from_menu();
  } else if (id == "tray_quit") {
    desktop::quit_now(0);
  }
}

void on_global_shortcut(App& app, const shell_ports::ShortcutEvent& ev) {
  if (ev.state != shell_ports::ShortcutState::Pressed || !app.state()) return;
  RetroHooks h;
  {
    std::lock_guard lk(g_mu);
    h = g_retro;
  }
  if (!h.active_hotkey || !h.trigger_capture) return;
  // The hotkey is asked for at each press, so an event for a shortcut that is no longer the active
  // one starts nothing.
  auto hotkey = h.active_hotkey();
  if (hotkey && *hotkey == ev.shortcut) h.trigger_capture("hotkey");
}

// Other ids are ignored.
void on_app_menu_event(App& app, const std::string& id) {
  if (id == "app_check_updates") desktop::request_menu_check(app);
  else if (id == "app_quit") desktop::quit_now(0);
}

}  // namespace tq::app::tray
