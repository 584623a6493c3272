// One window of the application with one web view. The view loads the
// application's own pages from the custom scheme; the window "main" alone has
// the native message handler through which its page calls commands and gets
// a reply for each. Navigation away from the application's origin is refused
// and such links open in the user's browser instead.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/shell/assets.hpp"
#include "desktop/shell/invocation.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace qm::tray::shell {

struct ReplyScope;

// The label of the one window whose page may call native commands.
inline constexpr std::string_view kMainWindowLabel = "main";
// The name of the native message handler in the page:
// window.webkit.messageHandlers.quillmesh.postMessage({cmd, args}) answers a Promise.
inline constexpr std::string_view kMessageHandlerName = "quillmesh";
// The DOM event on `window` that carries events emitted to the pages; its
// `detail` holds `event` (the name) and `payload`.
inline constexpr std::string_view kPageEventName = "quillmesh-event";

struct WindowSpec {
  std::string label;
  std::string title = "Quillmesh";
  int width = 960;
  int height = 680;
  bool visible = true;
  std::string path = "/index.html";  // page of the application's origin
};

// A window's events as the application sees them.
struct WindowEvent {
  enum class Kind { close_requested, destroyed };
  Kind kind = Kind::close_requested;
  std::string label;
  // For `close_requested`: keeps the window open.
  std::function<void()> prevent_close;
};

// What a window needs of the shell that owns it.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Hands a page's call to the application's invoke handler.
  virtual void invoke(Invocation& invocation) = 0;
  // Reports a window event; for a destroyed window after it is gone.
  virtual void window_event(const WindowEvent& event) = 0;
  // Opens a link of another origin outside the application.
  virtual void open_external(const std::string& uri) = 0;
  // The page of the front-end development server, in debug builds only; empty otherwise.
  [[nodiscard]] virtual std::string development_url() const = 0;
};

// The colour a window shows before its page paints: the page's default (dark)
// canvas, as CSS text and as fractions for the toolkit.
struct BlankCanvas {
  std::string_view css;
  double red;
  double green;
  double blue;
};
inline constexpr BlankCanvas kBlankCanvas{"#0b1915", 0x0b / 255.0, 0x19 / 255.0, 0x15 / 255.0};

// Opens the display for GTK on first use, on the main thread; false when
// there is none. The shell runs without the display until a window, the
// clipboard or a dialog needs it: opening it loads the graphics driver that
// GTK probes, which a tray whose window stays closed never uses.
[[nodiscard]] bool ensure_display();

class WebviewWindow {
 public:
  WebviewWindow(const WindowSpec& spec, WindowHost& host);
  WebviewWindow(const WebviewWindow&) = delete;
  WebviewWindow& operator=(const WebviewWindow&) = delete;
  // Destroys the window when it still exists.
  ~WebviewWindow();

  [[nodiscard]] const std::string& label() const { return m_label; }
  void show();
  void hide();
  void focus();
  [[nodiscard]] bool is_visible() const;
  // Runs `script` in the page's main world, ignoring its result.
  void evaluate(const std::string& script);
  // Runs `script` as above and calls `done` on the main thread with false when
  // its evaluation failed (the script threw, or the page could not run it).
  void evaluate(const std::string& script, std::function<void(bool)> done);
  // Delivers `event` with `payload` to the page as a "quillmesh-event" DOM event.
  void deliver_event(std::string_view event, const json::Value& payload);
  // True once the window is destroyed.
  [[nodiscard]] bool destroyed() const { return m_window == nullptr; }
  // The GTK window, null once destroyed.
  [[nodiscard]] GtkWidget* widget() const { return m_window; }

  // Sets the files the application's scheme serves. The scheme itself is
  // registered with each window's web context when the window is made:
  // creating a web context starts WebKit's graphics and media set-up, which a
  // tray whose window is never opened does not need to pay for.
  static void register_scheme(std::shared_ptr<const AssetTable> assets);

 private:
  static void on_destroy(GtkWidget* widget, void* self);
  static int on_delete(GtkWidget* widget, void* event, void* self);
  static int on_decide_policy(WebKitWebView* view, void* decision, int type, void* self);
  static int on_script_message(void* manager, void* value, void* reply, void* self);
  [[nodiscard]] bool may_call_native() const;
  [[nodiscard]] bool allowed_uri(std::string_view uri) const;

  WindowHost& m_host;
  std::string m_label;
  GtkWidget* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
  // The window's own web context, released after the window.
  WebKitWebContext* m_context = nullptr;
  // The page the replies of its calls go to, cleared when it goes.
  std::shared_ptr<ReplyScope> m_replies;
};

// The script that delivers `event` with `payload` to a page; every value in it
// is JSON-escaped.
[[nodiscard]] std::string page_event_script(std::string_view event, const json::Value& payload);

}  // namespace qm::tray::shell
