#include "platform/gtk/settings_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/gtk/page_policy.h"
#include "sys/gobject_ptr.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro; ours is a type
#endif

namespace orvanta::platform::gtk {
namespace {

constexpr const char* kBridgeHost = "127.0.0.1";
// Context-menu entries that edit text; everything else (reload, back, open or download a link, inspect)
// would leave the page or lose its state.
constexpr std::array kEditingActions = {WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                        WEBKIT_CONTEXT_MENU_ACTION_CUT,
                                        WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                                        WEBKIT_CONTEXT_MENU_ACTION_DELETE,
                                        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
                                        WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
                                        WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
                                        WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
                                        WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
                                        WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
                                        WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
                                        WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
                                        WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT};

void open_in_browser(const SettingsWindow& self, GtkWidget* window, const char* uri) {
  if (!opens_outside(uri)) {
    self.log("settings: refused to open a link outside the settings page (non-fatal)");
    return;
  }
  GError* raw = nullptr;
  if (!gtk_show_uri_on_window(GTK_WINDOW(window), uri, GDK_CURRENT_TIME, &raw)) {
    GErrorPtr error(raw);
    self.log(std::string("settings: cannot open a link in the browser: ") + error->message + " (non-fatal)");
  }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  return static_cast<SettingsWindow*>(data)->close_requested();
}

const char* request_uri(WebKitNavigationPolicyDecision* decision, bool* user_link) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  *user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
               webkit_navigation_action_is_user_gesture(action);
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* self = static_cast<SettingsWindow*>(data);
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Anything the view cannot show itself would become a download.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  bool user_link = false;
  const char* uri = request_uri(WEBKIT_NAVIGATION_POLICY_DECISION(decision), &user_link);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->allowed(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  // A link the user followed to somewhere else (in this window or a new one) opens in their browser.
  if (user_link && !self->allowed(uri)) open_in_browser(*self, window, uri);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* it = items; it; it = it->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    auto action = webkit_context_menu_item_get_stock_action(item);
    if (std::find(kEditingActions.begin(), kEditingActions.end(), action) == kEditingActions.end())
      webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu at all
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded its memory limit";
    default:
      return "it was ended";
  }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<SettingsWindow*>(data);
  self->log(std::string("settings: the page's web process ended (") + termination_text(reason) +
            "); the page will load again");
  self->page_lost();
}

gboolean refuse_inspector(WebKitWebInspector*, gpointer) {
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  webkit_download_cancel(download);
  static_cast<SettingsWindow*>(data)->log("settings: refused a download from the settings page (non-fatal)");
}

WebKitSettings* locked_down_settings() {
  return webkit_settings_new_with_settings("enable-developer-extras", FALSE,                    //
                                           "javascript-can-open-windows-automatically", FALSE,  //
                                           "javascript-can-access-clipboard", FALSE,            //
                                           "enable-back-forward-navigation-gestures", FALSE,    //
                                           "enable-webgl", FALSE, "enable-webaudio", FALSE,     //
                                           "enable-write-console-messages-to-stdout", FALSE,    //
                                           "allow-file-access-from-file-urls", FALSE,           //
                                           "allow-universal-access-from-file-urls", FALSE,      //
                                           nullptr);
}

// A timestamp the window manager accepts for a focus request that comes from the tray, not from an event
// in this window.
guint32 focus_timestamp(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
#endif
  (void)window;
  return GDK_CURRENT_TIME;
}

}  // namespace

SettingsWindow::~SettingsWindow() {
  destroy();
}

// The view holds the only reference to its web context, so with the view go the context and WebKit's web and
// network processes.
void SettingsWindow::destroy() {
  if (!window_) return;
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_context(view_), this);
  gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
  lost_ = false;
  reloaded_at_.reset();
}

void SettingsWindow::release() {
  if (window_ && !gtk_widget_get_visible(window_)) destroy();
}

void SettingsWindow::log(const std::string& line) const {
  if (host_.log) host_.log(host_.data, line.c_str());
}

bool SettingsWindow::allowed(const char* uri) const {
  if (page_ && page_->port != 0) return same_origin(uri, page_->port);
  // Without a bridge the window shows one inline notice and nothing else.
  return uri && std::strcmp(uri, "about:blank") == 0;
}

bool SettingsWindow::close_requested() {
  if (!host_.close_requested || !host_.close_requested(host_.data)) gtk_widget_hide(window_);
  return true;  // never destroyed: the page keeps its state
}

void SettingsWindow::create() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), layout_.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window_), layout_.label.c_str());
  gtk_window_set_icon_name(GTK_WINDOW(window_), "orvanta-desktop");
  gtk_window_set_default_size(GTK_WINDOW(window_), layout_.width, layout_.height);
  GdkGeometry geometry{};
  geometry.min_width = layout_.min_width;
  geometry.min_height = layout_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

  // Ephemeral: nothing of the page (cache, storage, history) is written to disk.
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_ephemeral());
  // Before its first web process: the page runs in WebKit's sandbox (bubblewrap), seeing only what it needs.
  webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
  // The page's requests carry the bridge's token to 127.0.0.1: never through a proxy from the environment or
  // the desktop's settings, which would see the token.
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(context.get()), WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
      nullptr);
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), this);
  GObjectPtr<WebKitSettings> settings(locked_down_settings());
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "settings", settings.get(), nullptr));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  g_signal_connect(inspector, "open-window", G_CALLBACK(refuse_inspector), nullptr);
  g_signal_connect(inspector, "attach", G_CALLBACK(refuse_inspector), nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  load_page();
}

// The token travels inside this process only: into the view's URL fragment, which the page reads and then
// removes from its address; it is never on a command line, in a file or in a log line.
void SettingsWindow::load_page() {
  if (!page_ || page_->port == 0) {
    webkit_web_view_load_html(view_, page_ ? page_->unavailable_html.c_str() : "", nullptr);
    return;
  }
  std::string url = "http://" + std::string(kBridgeHost) + ":" + std::to_string(page_->port) +
                    "/index.html#token=" + page_->token;
  webkit_web_view_load_uri(view_, url.c_str());
  std::fill(url.begin(), url.end(), '\0');
}

// A page whose web process ended would stay blank: it loads again (with the token, as at first) while the
// window is shown, at most once per kReloadSpacing so a page that keeps failing does not spin; else when the
// window is next shown.
void SettingsWindow::page_lost() {
  lost_ = true;
  auto now = std::chrono::steady_clock::now();
  if (!gtk_widget_get_visible(window_) || (reloaded_at_ && now - *reloaded_at_ < kReloadSpacing)) return;
  reloaded_at_ = now;
  reload_lost_page();
}

void SettingsWindow::reload_lost_page() {
  if (!lost_) return;
  lost_ = false;
  load_page();
}

Status SettingsWindow::show() {
  if (!window_) create();
  reload_lost_page();
  gtk_widget_show_all(window_);
  return {};
}

Status SettingsWindow::hide() {
  if (window_) gtk_widget_hide(window_);
  return {};
}

Status SettingsWindow::unminimize() {
  if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

Status SettingsWindow::focus() {
  if (!window_ || !gtk_widget_get_visible(window_)) return std::unexpected("the window is hidden");
  gtk_window_present_with_time(GTK_WINDOW(window_), focus_timestamp(window_));
  return {};
}

}  // namespace orvanta::platform::gtk
