/*
 * Builds the program's single GTK window around a WebKit view and wires it to the rest of the
 * shell. Requests on the app scheme are answered from the asset table. Bridge messages are parsed,
 * checked against the page's origin and handed to the Dispatch callback, and navigations outside
 * the allowed origins are ignored. Every signal handler receives the same Window::Impl pointer,
 * which the Window returned by build_window owns. Calls go start_toolkit, build_window, then
 * run_main_loop, which returns once the window is destroyed.
 */
#include "webview/window.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <string>

#include "web/asset_table.hpp"
#include "webview/bridge.hpp"

namespace tessary::webview {

// Holds references to the GTK window, content manager and web context; view is a child widget of
// window, and shell is borrowed.
struct Window::Impl {
  const ShellContext* shell = nullptr;
  WindowOptions options;
  Dispatch dispatch;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;

  // Destroying the window also destroys the view inside it. on_destroy clears window when GTK has
  // already destroyed it, so it is not destroyed twice.
  ~Impl() {
    if (window) gtk_widget_destroy(window);
    if (content) g_object_unref(content);
    if (context) g_object_unref(context);
  }
};

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

namespace {

using ScriptDone = std::function<void(Result<std::string, std::string>)>;

// Takes back ownership of the callback allocated in run_script, so it is freed on both branches.
// When no JSON text comes back, the result is "null".
void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string text = error ? error->message : "the script failed";
    if (error) g_error_free(error);
    (*done)(unexpected(std::move(text)));
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  std::string text = json ? json : "null";
  g_free(json);
  g_object_unref(value);
  (*done)(std::move(text));
}

}  // namespace

// The body is a function body run in the page. done is called once: at once when the window is
// closed, otherwise when WebKit finishes. The length is passed, so the body needs no terminating
// null.
void Window::run_script(std::string_view body, std::function<void(Result<std::string, std::string>)> done) {
  if (!impl_->view) return done(unexpected(std::string("the window is closed")));
  webkit_web_view_call_async_javascript_function(impl_->view, body.data(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, nullptr, on_script_done,
                                                 new ScriptDone(std::move(done)));
}

namespace {

// One command's reply, with the JavaScript context its value must be made in: WebKit manages a reply
// value in the heap of the context it handed the message in, and a value from any other context
// corrupts that heap. Both references are taken and dropped on the main thread.
struct Delivery {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Answer answer;

  // Drops the two references taken in PendingReply's constructor.
  ~Delivery() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// Runs once on the main context, hence G_SOURCE_REMOVE. A success goes to the page as a string
// made in the message's own context, which the page script parses as JSON; a failure becomes a
// rejection carrying the text.
gboolean deliver(gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  if (delivery->answer.ok) {
    JSCValue* value = jsc_value_new_string(delivery->context, delivery->answer.text.c_str());
    webkit_script_message_reply_return_value(delivery->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(delivery->reply, delivery->answer.text.c_str());
  }
  return G_SOURCE_REMOVE;
}

// WebKit's reply and the context may only be touched on the main thread: an answer from elsewhere is
// queued on the main context, one from the main thread goes out at once.
void post_delivery(std::unique_ptr<Delivery> delivery) {
  g_main_context_invoke(nullptr, deliver, delivery.release());
}

// Shared by every copy of the dispatch callback. The first call to answer claims the Delivery
// through the atomic exchange, so at most one reply is posted even when answers race across
// threads, and later calls do nothing.
class PendingReply {
 public:
  // On the main thread, while the message's value is alive.
  PendingReply(WebKitScriptMessageReply* reply, JSCValue* value)
      : delivery_(new Delivery{webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), Answer{false, {}}}) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // A command dropped unanswered must not leave the page's promise waiting for ever.
  ~PendingReply() { answer(Answer{false, "the engine thread has stopped"}); }
  void answer(Answer answer) {
    if (auto* delivery = delivery_.exchange(nullptr)) {
      delivery->answer = std::move(answer);
      post_delivery(std::unique_ptr<Delivery>(delivery));
    }
  }

 private:
  std::atomic<Delivery*> delivery_;
};

void refuse(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

// Returning TRUE tells WebKit that a reply will come. Each refusal answers at once; an accepted
// call is answered later through PendingReply. The checks run in this order: closed window, parse,
// then origin and command name.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* self = static_cast<Window::Impl*>(data);
  if (!self->view) {
    refuse(reply, "the window is closed");
    return TRUE;
  }
  // JSON text keeps a lone surrogate as an escape, where the plain string reading would cut there.
  char* json = jsc_value_to_json(value, 0);
  auto call = read_bridge_message(json ? json : "");
  g_free(json);
  if (!call) {
    refuse(reply, call.error());
    return TRUE;
  }
  const char* page = webkit_web_view_get_uri(self->view);
  if (auto refusal = bridge_refusal(call->command, page ? page : "")) {
    refuse(reply, *refusal);
    return TRUE;
  }
  // A shared_ptr because a std::function must be copyable. If dispatch drops every copy without
  // calling it, the destructor answers with an error.
  auto pending = std::make_shared<PendingReply>(reply, value);
  self->dispatch(std::move(call->command), std::move(call->args_json),
                 [pending](Answer answer) { pending->answer(std::move(answer)); });
  return TRUE;
}

// Every failure is reported to WebKit as not found, whatever its cause.
void finish_error(WebKitURISchemeRequest* request, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Window::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (origin_of(uri ? uri : "") != std::string(app_origin)) {
    finish_error(request, "not the application's origin");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto response = web::serve_asset(*self->shell->assets, path ? path : "");
  if (!response) {
    finish_error(request, "the page could not be produced");
    return;
  }
  // g_bytes_new copies the body, so the local response may go when this returns. The stream and
  // response keep their own references, which is why all three are released after finishing.
  GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response->body.size()));
  webkit_uri_scheme_response_set_status(answer, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(answer, response->mime.c_str());
  if (response->csp) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", response->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// New-window requests are always ignored, and so is a navigation to an origin that is not allowed.
// FALSE leaves every other decision, allowed navigations included, to WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* self = static_cast<Window::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!navigation_allowed(uri ? uri : "", self->options.extra_origins)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Every request from the session for a web view gets this window's view; no new one is made.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Window::Impl*>(data)->view;
}

// Only the three numbers of the package version are reported, not the pre-release text.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<Window::Impl*>(data);
  const auto& package = self->shell->config.package;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(package.name).c_str());
  webkit_application_info_set_version(info, package.version.major, package.version.minor, package.version.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The driver asks for a browsing context; it gets the one window there is.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

// The web view asks to close (the driver ending its session): the window goes with it.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* self = static_cast<Window::Impl*>(data);
  if (self->window) gtk_widget_destroy(self->window);
}

// Clearing window and view makes later bridge messages and scripts answer as closed and keeps
// ~Impl from destroying the window again. Quitting here ends run_main_loop.
void on_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<Window::Impl*>(data);
  if (self->window == widget) {
    self->window = nullptr;
    self->view = nullptr;
  }
  gtk_main_quit();
}

// Icons that fail to load are skipped. The list holds one reference per pixbuf for the caller to
// release with g_list_free_full, and it is nullptr when nothing loaded.
GList* load_icons(std::span<const IconFile> icons) {
  GList* list = nullptr;
  for (const auto& icon : icons) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    // A failed write closes the loader itself; closing it again is a programming error.
    const bool read = gdk_pixbuf_loader_write(loader, icon.png.data(), icon.png.size(), nullptr) &&
                      gdk_pixbuf_loader_close(loader, nullptr);
    if (read) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) list = g_list_append(list, g_object_ref(pixbuf));
    }
    g_object_unref(loader);
  }
  return list;
}

// Example: {4, 6, 15, 255} gives "window { background-color: rgba(4,6,15,1.000); }". The style
// context keeps its own reference to the provider, so this one is released.
void paint_background(GtkWidget* window, Rgba colour) {
  GtkCssProvider* css = gtk_css_provider_new();
  const auto rule = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", colour.red, colour.green,
                                colour.blue, colour.alpha / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace

// Must run before build_window. A failure returns the GLib error text, or a fixed text when there
// is none.
Status<std::string> start_toolkit() {
  // GTK sees no arguments of ours: the launch options are read elsewhere, and whole.
  int argc = 1;
  char name[] = "tessary";
  char* args[] = {name, nullptr};
  char** argv = args;
  GError* error = nullptr;
  if (gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) return {};
  std::string text = error && error->message ? error->message : "the display cannot be opened";
  if (error) g_error_free(error);
  return unexpected(std::move(text));
}

Result<std::unique_ptr<Window>, std::string> build_window(const ShellContext& shell, const WindowEntry& entry,
                                                          WindowOptions options, Dispatch dispatch) {
  auto self = std::make_unique<Window::Impl>();
  self->shell = &shell;
  self->options = std::move(options);
  self->dispatch = std::move(dispatch);

  std::error_code ignored;
  // A failure to create the folder is ignored, and building goes on.
  std::filesystem::create_directories(self->options.data_folder, ignored);
  const std::string data = self->options.data_folder.string();
  const std::string cache = (self->options.data_folder / "cache").string();
  // With incognito set, the ephemeral manager stores nothing under data_folder; otherwise storage
  // goes under data_folder and the cache under data_folder/cache.
  WebKitWebsiteDataManager* manager =
      entry.incognito ? webkit_website_data_manager_new_ephemeral()
                      : webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                        cache.c_str(), nullptr);
  self->context = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager.
  g_object_unref(manager);

  const std::string scheme(app_scheme);
  // serve_request gets the raw Impl pointer; the context belongs to that Impl, so the handler
  // cannot outlive it.
  webkit_web_context_register_uri_scheme(self->context, scheme.c_str(), serve_request, self.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context);
  // Secure, so the page may use the clipboard; CORS-enabled, so its module script and fonts load.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (self->options.automation) {
    webkit_web_context_set_automation_allowed(self->context, TRUE);
    g_signal_connect(self->context, "automation-started", G_CALLBACK(on_automation_started), self.get());
  }

  self->content = webkit_user_content_manager_new();
  const std::string handler(bridge_handler);
  // A null world name means the default script world, which is where the user script below runs.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(self->content, handler.c_str(),
                                                                              nullptr))
    return unexpected(std::string("the bridge could not be registered"));
  // The detail after "::" selects only messages posted to this handler's name.
  g_signal_connect(self->content, fmt::format("script-message-with-reply-received::{}", handler).c_str(),
                   G_CALLBACK(on_bridge_message), self.get());
  const std::string pattern = fmt::format("{}/*", app_origin);
  const char* allow[] = {pattern.c_str(), nullptr};
  const std::string source = bridge_script();
  // Injected at document start, and only into top frames of the app origin, so the invoke function
  // exists before any page script runs and never in a foreign page.
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(self->content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, !entry.javascript_disabled);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // The view keeps its own references to the context, content manager and settings, which is why
  // settings is released right after.
  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context,
                                            "user-content-manager", self->content, "settings", settings,
                                            "is-controlled-by-automation", self->options.automation ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(settings);
  // The entry's colour is set on the view here and on the GTK window by paint_background below,
  // scaled from 0 to 255 down to 0 to 1.
  const GdkRGBA ground{entry.background.red / 255.0, entry.background.green / 255.0,
                       entry.background.blue / 255.0, entry.background.alpha / 255.0};
  webkit_web_view_set_background_color(self->view, &ground);
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(on_decide_policy), self.get());
  g_signal_connect(self->view, "close", G_CALLBACK(on_view_close), self.get());

  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(self->window);
  const std::string title(entry.title);
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_default_size(window, entry.width, entry.height);
  GdkGeometry limits{};
  limits.min_width = entry.min_width;
  limits.min_height = entry.min_height;
  int hints = GDK_HINT_MIN_SIZE;
  // When only one maximum is given, the other is set to G_MAXSHORT so that it does not limit the
  // window.
  if (entry.max_width || entry.max_height) {
    limits.max_width = entry.max_width.value_or(G_MAXSHORT);
    limits.max_height = entry.max_height.value_or(G_MAXSHORT);
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window, nullptr, &limits, static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(window, entry.resizable);
  gtk_window_set_deletable(window, entry.closable);
  gtk_window_set_decorated(window, entry.decorations);
  gtk_window_set_accept_focus(window, entry.focus);
  gtk_window_set_keep_above(window, entry.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, entry.skip_taskbar);
  // center wins over x and y, and those two are used only when both are set.
  if (entry.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  else if (entry.x && entry.y) gtk_window_move(window, *entry.x, *entry.y);
  paint_background(self->window, entry.background);
  if (GList* icons = load_icons(shell.icons)) {
    gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
  }
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  g_signal_connect(self->window, "destroy", G_CALLBACK(on_destroy), self.get());

  // WebKit starts its processes at the first load: start it before the window is shown.
  webkit_web_view_load_uri(self->view, app_uri(entry.url).c_str());
  if (entry.maximized) gtk_window_maximize(window);
  if (entry.fullscreen) gtk_window_fullscreen(window);
  // show_all shows the view too; an entry that is not visible leaves both hidden.
  if (entry.visible) gtk_widget_show_all(self->window);
  // Moving the unique_ptr keeps Impl at the same address, so the pointers handed to the signal
  // handlers stay valid.
  return std::make_unique<Window>(std::move(self));
}

// Blocks until on_destroy calls gtk_main_quit.
void run_main_loop() { gtk_main(); }

}  // namespace tessary::webview
