/*
 * Opens the main GTK window with a WebKit view, serves the embedded front end to it over the app's
 * own URI scheme, and carries messages between page and program. Page messages reach on_message,
 * which emits an event or dispatches a command; the reply is posted back to the main loop once the
 * command ends. Program events go the other way as script calls, also through the main loop.
 * Queued work shares the alive flag with the window and checks it before touching the page. The
 * toolkit must be initialised before a window is created, and the loop run afterwards.
 */
#include "app/window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <clocale>
#include <cstring>

#include "app/assets.hpp"
#include "app/context.hpp"
#include "app/lib.hpp"
#include "app/wire.hpp"
#include "util/log.hpp"

namespace tq::app::window {

namespace {

// A null address, as a view has before its first load, counts as not ours.
bool is_app_uri(const char* uri) { return uri && std::strncmp(uri, kOrigin, std::strlen(kOrigin)) == 0; }

void serve_scheme(WebKitURISchemeRequest* req, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  // An address outside the app's origin is treated like an unknown asset: both give "not found".
  const assets::Asset* a = is_app_uri(uri) ? assets::find(webkit_uri_scheme_request_get_path(req)) : nullptr;
  if (!a) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  auto body = assets::decode(*a);
  if (!body.ok()) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, body.error().message().c_str());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // WebKit reads the stream after this function has returned, so the decoded body lives on the
  // heap. The GBytes borrows its buffer and deletes the string when the last reference goes.
  std::string* owned = new std::string(std::move(body).value());
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  std::string mime = a->mime;
  // The response's content type takes the bare type, while the header below keeps the parameters:
  // "text/html; charset=utf-8" gives "text/html" here. Without a semicolon the whole string is
  // used.
  std::string type = mime.substr(0, mime.find(';'));
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Security-Policy", std::string(assets::content_security_policy()).c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp);
  // Drops this function's own references; the request, response and stream keep what they still
  // need.
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The default web context is shared by the whole process and takes a scheme once, so a second
// window must not register it again. The plain flag has no lock: call this on the main thread.
void register_scheme_once() {
  static bool done = false;
  if (done) return;
  done = true;
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, kScheme, serve_scheme, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  // Secure makes WebKit treat the pages like https ones, without mixed-content limits;
  // CORS-enabled lets cross-origin requests be made to the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
}

// Removing the source makes the function run once; the destroy callback given in post then frees
// it.
gboolean run_posted(gpointer p) {
  auto* fn = static_cast<std::function<void()>*>(p);
  (*fn)();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool init_toolkit() {
  // False when no display can be opened; unlike gtk_init, this does not end the process.
  const bool ok = gtk_init_check(nullptr, nullptr);
  // GTK switches the process to the user's locale; numbers are read and written with a
  // "." everywhere here (and in the libraries we call), so that part stays "C".
  ::setlocale(LC_NUMERIC, "C");
  return ok;
}

// Blocks until gtk_main_quit is called, which is what the default close handler does.
int run_loop() {
  gtk_main();
  return 0;
}

// May be called from any thread. The function is queued even when the caller is already on the
// main loop, so it has not run when post returns. The default priority, higher than the usual idle
// one, keeps steady redrawing from holding it back.
void GtkMainThread::post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Signal handlers receive a raw pointer to this struct, so it must keep its address and outlive
// their connections.
struct MainWindow::Impl {
  App& app;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  int sub = 0;
  std::function<void()> on_close = [] { gtk_main_quit(); };
  // Cleared when the window goes, so late answers and events find nobody to talk to.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  explicit Impl(App& a) : app(a) {}

  static void answer(WebKitScriptMessageReply* reply, JSCContext* jctx, const Json& env) {
    answer_text(reply, jctx, wire::dump(env));
  }
  // The text must be valid JSON; it becomes a value in the page's own script context. Call it on
  // the main loop, as WebKit objects are not thread-safe.
  static void answer_text(WebKitScriptMessageReply* reply, JSCContext* jctx, const std::string& text) {
    JSCValue* v = jsc_value_new_from_json(jctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }

  // Returns TRUE on each path, which tells WebKit the reply is given here or will come later.
  // Refusals and malformed messages are answered too, so the page's promise does not stay open.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self_p) {
    auto* self = static_cast<Impl*>(self_p);
    JSCContext* jctx = jsc_value_get_context(value);
    // The signal does not say which page spoke: only our own pages may.
    if (!is_app_uri(webkit_web_view_get_uri(self->view))) {
      answer(reply, jctx, wire::envelope(false, "refused: not the application's page"));
      return TRUE;
    }
    char* raw = jsc_value_to_json(value, 0);
    // A value without a JSON form, such as undefined, gives a null pointer; "null" then parses but
    // is no object, and is answered as malformed.
    auto parsed = json::parse_strict(raw ? raw : "null");
    g_free(raw);
    if (!parsed.ok() || !parsed->is_object()) {
      answer(reply, jctx,
             wire::envelope(false, parsed.ok() ? std::string("malformed IPC message")
                                               : "malformed IPC message: " + parsed.error().message()));
      return TRUE;
    }
    Json msg = std::move(parsed).value();
    // A message holding both "emit" and "cmd" is taken as an event, and its command is not run.
    if (msg.contains("emit") && msg["emit"].is_string()) {
      self->app.emit_frontend_event(msg["emit"].get<std::string>(), msg.value("payload", Json()));
      answer(reply, jctx, wire::envelope(true, nullptr));
      return TRUE;
    }
    if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
      answer(reply, jctx, wire::envelope(false, "malformed IPC message"));
      return TRUE;
    }
    std::string name = msg["cmd"].get<std::string>();
    Json args = msg.contains("args") ? msg["args"] : Json::object();
    // The command may finish after this handler has returned, so the reply and the script context
    // are held until then. Each path below must release both exactly once.
    webkit_script_message_reply_ref(reply);
    g_object_ref(jctx);
    // A copy of the shared flag, not of the Impl pointer: the window may be gone when the answer
    // arrives.
    auto alive = self->alive;
    App& app = self->app;
    bool handled = commands::dispatch_command(
        app.registry(), app, name, std::move(args), [&app, reply, jctx, alive](commands::Outcome o) {
          // Written where the body ran, answered on the main loop.
          auto text = std::make_shared<std::string>(wire::envelope_text(o.ok, o.value, o.text.get()));
          app.main_thread().post([reply, jctx, text, alive]() {
            // With the window gone the answer is dropped, but the references are still released.
            if (alive->load()) answer_text(reply, jctx, *text);
            webkit_script_message_reply_unref(reply);
            g_object_unref(jctx);
          });
        });
    // No command took the name, so the references are released here. This relies on
    // dispatch_command not calling the callback when it returns false; otherwise they would be
    // released twice.
    if (!handled) {
      answer(reply, jctx, wire::envelope(false, fmt::format("unknown command `{}`", name)));
      webkit_script_message_reply_unref(reply);
      g_object_unref(jctx);
    }
    return TRUE;
  }

  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
    // Other decisions, such as those about responses, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* act =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    WebKitURIRequest* req = webkit_navigation_action_get_request(act);
    const char* uri = webkit_uri_request_get_uri(req);
    // The type test keeps a new-window request from being accepted here, even for one of our own
    // pages.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
    // Off the app's scheme: a link the user followed opens in the default browser.
    if (uri && webkit_navigation_action_is_user_gesture(act) &&
        (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "mailto:"))) {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
        log("[window] ", "could not open {}: {}", uri, err ? err->message : "unknown error");
        if (err) g_error_free(err);
      }
    }
    // Whatever was not accepted above is refused, whether or not a browser was opened, so the view
    // stays on the app's pages.
    webkit_policy_decision_ignore(d);
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_p) {
    auto* self = static_cast<Impl*>(self_p);
    if (self->on_close) self->on_close();
    // TRUE keeps GTK from destroying the window itself, so what closing means is left to on_close.
    return TRUE;
  }
};

MainWindow::MainWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MainWindow::~MainWindow() {
  if (!impl_) return;
  // Cleared first, so replies and events already queued do nothing when they run after this.
  impl_->alive->store(false);
  impl_->app.events().unsubscribe(impl_->sub);
  if (impl_->ucm) {
    // The handler carries the Impl pointer, which is about to be freed, so it must be disconnected
    // while the manager still exists.
    g_signal_handlers_disconnect_by_data(impl_->ucm, impl_.get());
    webkit_user_content_manager_unregister_script_message_handler(impl_->ucm, "ipc");
  }
  // Destroys the view along with its window. Our own reference to the content manager goes last.
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->ucm) g_object_unref(impl_->ucm);
}

Result<std::unique_ptr<MainWindow>> MainWindow::create(App& app) {
  const WindowConfig& wc = app.context().main_window;
  const assets::Asset* bridge = assets::find(assets::kBridgePath);
  // Checked before any GTK or WebKit object is made: without the bridge the page could not reach
  // the program.
  if (!bridge) return make_error("the embedded front end has no IPC bridge");
  TQ_TRY_ASSIGN(std::string bridge_src, assets::decode(*bridge));
  register_scheme_once();

  auto impl = std::make_unique<Impl>(app);
  // Moving the unique_ptr into MainWindow at the end does not move the Impl, so this address stays
  // valid as the handlers' user data.
  Impl* m = impl.get();
  m->ucm = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(m->ucm, "ipc", nullptr))
    return make_error("register the IPC message handler");
  g_signal_connect(m->ucm, "script-message-with-reply-received::ipc", G_CALLBACK(Impl::on_message), m);
  // Injected at document start so the bridge exists before the page's own scripts run, and in the
  // top frame alone, so embedded frames don't get it.
  WebKitUserScript* script = webkit_user_script_new(
      bridge_src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(m->ucm, script);
  webkit_user_script_unref(script);

  // The content manager can be set just at construction, so the view must be made with it.
  m->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", m->ucm, nullptr));
  WebKitSettings* s = webkit_web_view_get_settings(m->view);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  g_signal_connect(m->view, "decide-policy", G_CALLBACK(Impl::on_policy), m);

  // A reload forgets the listeners the old page registered.
  g_signal_connect(m->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer self_p) {
                     if (ev == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(self_p)->app.page_listeners().clear();
                   }),
                   m);

  m->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(m->window);
  gtk_widget_set_name(m->window, wc.label.c_str());
  gtk_window_set_title(gw, wc.title.c_str());
  gtk_window_set_default_size(gw, wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(gw, wc.resizable);
  gtk_window_set_decorated(gw, wc.decorated);
  gtk_window_set_deletable(gw, wc.closable);
  gtk_window_set_keep_above(gw, wc.always_on_top);
  gtk_window_set_keep_below(gw, wc.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(gw, wc.skip_taskbar);
  if (wc.all_workspaces) gtk_window_stick(gw);
  if (wc.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (wc.maximized) gtk_window_maximize(gw);
  if (wc.fullscreen) gtk_window_fullscreen(gw);
  const AppContext& ctx = app.context();
  // The pixel count must match exactly, or the pixbuf would read beyond the buffer: size 32 needs
  // 32 * 32 * 4 = 4096 bytes, in rows of 128. Otherwise the window goes without this icon.
  if (ctx.icon_size > 0 && ctx.icon_rgba.size() == static_cast<size_t>(ctx.icon_size * ctx.icon_size * 4)) {
    // The pixels live in the context for the process's life; the pixbuf only borrows them.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(ctx.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, ctx.icon_size,
                                               ctx.icon_size, ctx.icon_size * 4, nullptr, nullptr);
    gtk_window_set_icon(gw, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(m->window), GTK_WIDGET(m->view));
  g_signal_connect(m->window, "delete-event", G_CALLBACK(Impl::on_delete), m);

  auto alive = m->alive;
  WebKitWebView* view = m->view;
  // The script text is built in the thread that emits the event and run on the main loop. The raw
  // view pointer is used just after the alive check there.
  m->sub = app.events().subscribe([&app, alive, view](const std::string& name, const Json& payload) {
    // Dumping the name as JSON quotes and escapes it for the script. The test before the call
    // makes an event do nothing on a page where the bridge is not yet in place.
    std::string js = fmt::format("window.__TQ_EVENT__&&window.__TQ_EVENT__({},{});", json::dump(Json(name)),
                                 wire::dump(payload));
    app.main_thread().post([alive, view, js = std::move(js)]() {
      if (!alive->load()) return;
      webkit_web_view_evaluate_javascript(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  });

  // Loading comes after the handlers, the bridge script and the event subscription are in place,
  // so the first page already has all of them.
  webkit_web_view_load_uri(m->view, (std::string(kOrigin) + wc.url).c_str());
  // When the window starts hidden, its view is still marked visible, so showing the window later
  // is enough to show the page.
  if (wc.visible) gtk_widget_show_all(m->window);
  else gtk_widget_show_all(GTK_WIDGET(m->view));
  return std::unique_ptr<MainWindow>(new MainWindow(std::move(impl)));
}

WebKitWebView* MainWindow::view() const { return impl_->view; }
GtkWidget* MainWindow::widget() const { return impl_->window; }
// Replaces the default that quits the main loop. With an empty function a close request does
// nothing, since on_delete also stops GTK's own handling.
void MainWindow::on_close(std::function<void()> fn) { impl_->on_close = std::move(fn); }

// The answer comes later on the main loop, not before this returns. False covers a page without
// the bridge as well as a script that failed; taken must not be empty, as it is called without a
// test.
void MainWindow::ask_page(const std::string& event, std::function<void(bool)> taken) {
  // The bridge's dispatch runs the page's listeners and the expression then yields true; a
  // page without the bridge yields false.
  std::string js = fmt::format("window.__TQ_EVENT__ ? (window.__TQ_EVENT__({}, null), true) : false",
                               json::dump(Json(event)));
  struct Pending {
    std::function<void(bool)> taken;
  };
  webkit_web_view_evaluate_javascript(
      impl_->view, js.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer p) {
        // Takes ownership back from the raw pointer, so the state is freed on return whatever the
        // outcome.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err);
        // A failed evaluation gives a null value, which counts as not taken.
        bool ok = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
        if (v) g_object_unref(v);
        g_clear_error(&err);
        pending->taken(ok);
      },
      new Pending{std::move(taken)});
}

}  // namespace tq::app::window
