#include "desktop/shell/webview_window.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/process/page_out.hpp"
#include "desktop/shell/main_loop.hpp"

namespace qm::tray::shell {

namespace {

std::mutex g_assets_mutex;
std::shared_ptr<const AssetTable> g_assets;

std::shared_ptr<const AssetTable> current_assets() {
  std::lock_guard lock(g_assets_mutex);
  return g_assets;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer /*unused*/) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto assets = current_assets();
  std::optional<Asset> asset;
  if (uri != nullptr && is_application_uri(uri) && assets) asset = assets->find(path == nullptr ? "/" : path);
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", path == nullptr ? "" : path);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* held = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // The web view takes the bare media type here: with "; charset=utf-8" a
  // style sheet fails the strict type check that nosniff asks for.
  const std::string media_type = asset->mime_type.substr(0, asset->mime_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  const std::string policy(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// The page of one window as its replies see it. WebKit converts each page
// message, each reply and each evaluation result in a JavaScriptCore context
// of its own, which it drops after some seconds without use and makes afresh
// at the next one; a reply built in a context WebKit has let go, and that
// context released after it, corrupts the context WebKit uses then. So no
// reply keeps a context: a value is built in the context of a result WebKit
// has just made, and handed back at once. Replies still running when the page
// goes are dropped unanswered, as there is no page left to answer.
struct ReplyScope {
  WebKitWebView* view = nullptr;  // not owned; null once the page is gone
};

namespace {

// The reply of one page call, answered on the main thread where the web view lives.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  std::shared_ptr<ReplyScope> scope;
};

struct ValueReply {
  std::shared_ptr<PendingReply> pending;
  std::string json;
};

// Returns the reply's value in the context of `probe`, the result of an
// evaluation WebKit has just converted, so in the context it uses now.
void return_in_current_context(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<ValueReply> answer(static_cast<ValueReply*>(data));
  GError* error = nullptr;
  JSCValue* probe = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (probe != nullptr) {
    JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(probe), answer->json.c_str());
    webkit_script_message_reply_return_value(answer->pending->reply, value);
    g_object_unref(value);
    g_object_unref(probe);
  } else {
    webkit_script_message_reply_return_error_message(answer->pending->reply,
                                                     error != nullptr ? error->message : "the page is gone");
  }
  if (error != nullptr) g_error_free(error);
  webkit_script_message_reply_unref(answer->pending->reply);
}

void answer_on_main(std::shared_ptr<PendingReply> pending, ReplyValue value) {
  post_to_main_loop([pending = std::move(pending), value = std::move(value)]() {
    WebKitWebView* view = pending->scope->view;
    if (view == nullptr) {
      // The page that asked is gone.
    } else if (value) {
      static constexpr char kProbe[] = "null";
      auto* answer = new ValueReply{pending, json::write_compact(*value)};
      webkit_web_view_evaluate_javascript(view, kProbe, sizeof kProbe - 1, nullptr, nullptr, nullptr,
                                          return_in_current_context, answer);
      return;
    } else {
      webkit_script_message_reply_return_error_message(pending->reply, value.error().c_str());
    }
    webkit_script_message_reply_unref(pending->reply);
  });
}

std::string uri_of_request(WebKitPolicyDecision* decision) {
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  return uri == nullptr ? std::string() : std::string(uri);
}

// A web context of the window's own, serving the application's scheme, with
// its website data in the folders of WebKit's default context. A context of
// its own ends WebKit's network process with the window: the default context
// would keep it for the rest of the tray's life.
WebKitWebContext* make_web_context() {
  WebKitWebsiteDataManager* shared = webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", webkit_website_data_manager_get_base_data_directory(shared), "base-cache-directory",
      webkit_website_data_manager_get_base_cache_directory(shared), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return context;
}

// The windows that exist now.
int g_live_windows = 0;

// Gives back what a window's work left once no window is left: the heap the
// page's work freed, and the pages read from the program's and libraries'
// files (WebKit's, the graphics stack its compositing brings in, the
// toolkit's drawing), read again should they be needed later.
void give_back_window_memory() {
  if (g_live_windows > 0) return;
  (void)malloc_trim(0);
  (void)page_out_file_mappings([](std::string_view) { return true; });
}

// WebKit lets its own script context and its processes go some seconds
// after the last view: what they held is given back once more after that.
constexpr guint kSettleSeconds = 15;

}  // namespace

std::string page_event_script(std::string_view event, const json::Value& payload) {
  json::Object detail;
  detail.push_back("event", json::Value(event));
  detail.push_back("payload", payload);
  return "window.dispatchEvent(new CustomEvent(" + json::quote(kPageEventName) +
         ", {detail: " + json::write_compact(json::Value(std::move(detail))) + "}));";
}

void WebviewWindow::register_scheme(std::shared_ptr<const AssetTable> assets) {
  std::lock_guard lock(g_assets_mutex);
  g_assets = std::move(assets);
}

bool ensure_display() {
  static const bool opened = gtk_init_check(nullptr, nullptr) != FALSE;
  return opened;
}

WebviewWindow::WebviewWindow(const WindowSpec& spec, WindowHost& host)
    : m_host(host), m_label(spec.label), m_replies(std::make_shared<ReplyScope>()) {
  ++g_live_windows;
  // Without a display the window stays unmade: it reads as destroyed, and
  // the caller reports that the window could not be created.
  if (!ensure_display()) return;
  m_context = make_web_context();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (may_call_native()) {
    const std::string name(kMessageHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(), nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + name).c_str(), G_CALLBACK(on_script_message),
                     this);
  }
  m_view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "web-context", m_context, nullptr));
  g_object_unref(content);
  m_replies->view = m_view;
  // Until the page has painted, the view and the window show the dark theme's
  // canvas, the page's default, instead of the toolkit's light grey.
  const GdkRGBA canvas{kBlankCanvas.red, kBlankCanvas.green, kBlankCanvas.blue, 1.0};
  webkit_web_view_set_background_color(m_view, &canvas);
  WebKitSettings* settings = webkit_web_view_get_settings(m_view);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);

  m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(m_window), spec.title.c_str());
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + std::string(kBlankCanvas.css) + "; }";
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(m_window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
  gtk_window_set_default_size(GTK_WINDOW(m_window), spec.width, spec.height);
  gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
  g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);

  const std::string development = m_host.development_url();
  const std::string uri = development.empty() ? std::string(kAssetOrigin) + spec.path : development;
  webkit_web_view_load_uri(m_view, uri.c_str());
  gtk_widget_show_all(GTK_WIDGET(m_view));
  if (spec.visible) gtk_widget_show_all(m_window);
}

WebviewWindow::~WebviewWindow() {
  m_replies->view = nullptr;
  if (m_window != nullptr) {
    g_signal_handlers_disconnect_by_data(m_window, this);
    if (m_view != nullptr) {
      g_signal_handlers_disconnect_by_data(m_view, this);
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(m_view), this);
    }
    gtk_widget_destroy(m_window);
  }
  if (m_context != nullptr) {
    // The last view is gone with the window: the context's web and network
    // processes end with it.
    g_object_unref(m_context);
    m_context = nullptr;
  }
  --g_live_windows;
  give_back_window_memory();
  g_timeout_add_seconds(
      kSettleSeconds,
      [](gpointer) -> gboolean {
        give_back_window_memory();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void WebviewWindow::show() {
  if (m_window != nullptr) gtk_widget_show_all(m_window);
}

void WebviewWindow::hide() {
  if (m_window != nullptr) gtk_widget_hide(m_window);
}

void WebviewWindow::focus() {
  if (m_window != nullptr) gtk_window_present(GTK_WINDOW(m_window));
}

bool WebviewWindow::is_visible() const { return m_window != nullptr && gtk_widget_get_visible(m_window); }

void WebviewWindow::evaluate(const std::string& script) {
  if (m_view == nullptr) return;
  webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebviewWindow::evaluate(const std::string& script, std::function<void(bool)> done) {
  if (m_view == nullptr) {
    done(false);
    return;
  }
  // The task holds the view until it finishes, so the callback always runs.
  auto* held = new std::function<void(bool)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::function<void(bool)>> callback(static_cast<std::function<void(bool)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        const bool ok = error == nullptr;
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
        (*callback)(ok);
      },
      held);
}

void WebviewWindow::deliver_event(std::string_view event, const json::Value& payload) {
  evaluate(page_event_script(event, payload));
}

bool WebviewWindow::may_call_native() const { return m_label == kMainWindowLabel; }

bool WebviewWindow::allowed_uri(std::string_view uri) const {
  if (is_application_uri(uri)) return true;
  const std::string development = m_host.development_url();
  if (development.empty() || !uri.starts_with(development)) return false;
  const auto rest = uri.substr(development.size());
  return rest.empty() || rest.front() == '/' || development.back() == '/';
}

void WebviewWindow::on_destroy(GtkWidget* /*widget*/, void* self) {
  auto* window = static_cast<WebviewWindow*>(self);
  window->m_window = nullptr;
  window->m_view = nullptr;
  window->m_replies->view = nullptr;
  window->m_host.window_event(WindowEvent{WindowEvent::Kind::destroyed, window->m_label, {}});
}

int WebviewWindow::on_delete(GtkWidget* /*widget*/, void* /*event*/, void* self) {
  auto* window = static_cast<WebviewWindow*>(self);
  bool prevented = false;
  window->m_host.window_event(
      WindowEvent{WindowEvent::Kind::close_requested, window->m_label, [&prevented] { prevented = true; }});
  return prevented ? TRUE : FALSE;
}

int WebviewWindow::on_decide_policy(WebKitWebView* /*view*/, void* decision_pointer, int type, void* self) {
  auto* window = static_cast<WebviewWindow*>(self);
  auto* decision = static_cast<WebKitPolicyDecision*>(decision_pointer);
  const auto kind = static_cast<WebKitPolicyDecisionType>(type);
  if (kind != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && kind != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  const std::string uri = uri_of_request(decision);
  if (kind == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && window->allowed_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:")) {
    window->m_host.open_external(uri);
  }
  return TRUE;
}

int WebviewWindow::on_script_message(void* /*manager*/, void* value_pointer, void* reply_pointer, void* self) {
  auto* window = static_cast<WebviewWindow*>(self);
  auto* value = static_cast<JSCValue*>(value_pointer);
  auto* reply = static_cast<WebKitScriptMessageReply*>(reply_pointer);
  auto pending =
      std::make_shared<PendingReply>(PendingReply{webkit_script_message_reply_ref(reply), window->m_replies});
  auto answer = std::make_shared<Reply>([pending](ReplyValue result) { answer_on_main(pending, std::move(result)); });

  const char* page = window->m_view == nullptr ? nullptr : webkit_web_view_get_uri(window->m_view);
  if (!window->may_call_native() || page == nullptr || !window->allowed_uri(page)) {
    answer->reject("this page may not call native commands");
    return TRUE;
  }
  bool bytes_payload = false;
  if (jsc_value_is_object(value) && jsc_value_object_has_property(value, "args")) {
    JSCValue* args = jsc_value_object_get_property(value, "args");
    bytes_payload = jsc_value_is_array_buffer(args) || jsc_value_is_typed_array(args);
    g_object_unref(args);
  }
  char* text = jsc_value_to_json(value, 0);
  auto parsed = text == nullptr ? std::expected<json::Value, json::ParseError>(std::unexpected(json::ParseError{}))
                                : json::parse(text);
  g_free(text);
  const json::Value* command = parsed && parsed->is_object() ? parsed->find("cmd") : nullptr;
  if (command == nullptr || !command->is_string()) {
    answer->reject("a native call needs an object with the text member cmd");
    return TRUE;
  }
  Invocation invocation{std::string(command->as_string()), json::Value(), window->m_label, bytes_payload,
                        is_application_uri(page),          answer};
  if (const auto* args = parsed->find("args"); args != nullptr && !bytes_payload) invocation.args = *args;
  window->m_host.invoke(invocation);
  return TRUE;
}

}  // namespace qm::tray::shell
