#pragma once
// The desktop transport: the GTK window "main" whose WebKit view shows the embedded front
// end on the app's own scheme, with IPC through the script-message-with-reply bridge and
// back-end events through script evaluation.
#include <functional>
#include <memory>
#include <string>

#include "app/runtime.hpp"
#include "util/result.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;

namespace tq::app {
class App;
}

namespace tq::app::window {

inline constexpr const char* kScheme = "tarnquill";
inline constexpr const char* kOrigin = "tarnquill://app/";

// gtk_init_check: false when no display can be opened.
bool init_toolkit();
// Runs the GTK main loop until it quits.
int run_loop();

// Posts work to the GTK main loop (from any thread).
class GtkMainThread final : public MainThread {
 public:
  void post(std::function<void()> fn) override;
};

class MainWindow {
 public:
  // Builds the window the application context describes (its settings and icon) and
  // starts loading the front end's page.
  static Result<std::unique_ptr<MainWindow>> create(App& app);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  WebKitWebView* view() const;
  GtkWidget* widget() const;
  // What a close request does (by default: quit the main loop).
  void on_close(std::function<void()> fn);
  // Delivers an event to the page; `taken` runs on the main thread once the page's
  // listeners have run (true), or when it could not be delivered (false). A page that hangs
  // never answers.
  void ask_page(const std::string& event, std::function<void(bool taken)> taken);

  struct Impl;

 private:
  explicit MainWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tq::app::window
