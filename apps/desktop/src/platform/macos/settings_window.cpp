#include "platform/macos/settings_window.h"

#include <algorithm>

#include "base/log.h"
#include "platform/macos/blocks.h"
#include "platform/macos/messages.h"
#include "platform/macos/page_policy.h"

namespace orvanta::platform::macos {
namespace {

using objc::Id;

constexpr const char* kBridgeHost = "127.0.0.1";
// NSWindowStyleMask: titled, closable, miniaturizable, resizable.
constexpr unsigned long kStyle = 1 | 2 | 4 | 8;
constexpr unsigned long kBackingBuffered = 2;
// NSWindowCollectionBehaviorMoveToActiveSpace: "Settings…" brings the window to the Space the user is on.
constexpr unsigned long kMoveToActiveSpace = 1 << 1;
// WKNavigationActionPolicy and WKNavigationResponsePolicy.
constexpr long kPolicyCancel = 0;
constexpr long kPolicyAllow = 1;

}  // namespace

SettingsWindow::SettingsWindow(const objc::Runtime& rt, Id delegate, std::function<bool()> load_webkit,
                               SteadyNow now)
    : rt_(rt), delegate_(delegate), load_webkit_(std::move(load_webkit)), now_(std::move(now)) {}

SettingsWindow::~SettingsWindow() {
  std::fill(token_.begin(), token_.end(), '\0');
  if (!window_) return;
  objc::Pool pool(rt_);
  rt_.send(msg::web_view_set_navigation_delegate, view_.get(), nullptr);
  rt_.send(msg::window_set_delegate, window_.get(), nullptr);
  rt_.send(msg::window_order_out, window_.get(), nullptr);
}

void SettingsWindow::set_page(uint16_t port, std::string token) {
  std::fill(token_.begin(), token_.end(), '\0');
  port_ = port;
  token_ = std::move(token);
}

Status SettingsWindow::create() {
  if (!load_webkit_() || !rt_.cls("WKWebView") || !rt_.cls("WKWebViewConfiguration"))
    return std::unexpected("the settings window cannot open: WebKit is unavailable");
  objc::Ref config(
      &rt_, rt_.send(msg::object_init, rt_.send(msg::object_alloc, rt_.cls("WKWebViewConfiguration"))));
  // Nothing of the page (cache, storage, cookies) is written to disk.
  rt_.send(msg::web_config_set_data_store, config.get(), rt_.call(msg::web_data_store_non_persistent));
  objc::Rect frame{{0, 0}, {layout_.width, layout_.height}};
  window_ = objc::Ref(&rt_, rt_.send(msg::window_init, rt_.send(msg::object_alloc, rt_.cls("NSWindow")),
                                     frame, kStyle, kBackingBuffered, objc::kNo));
  if (!window_) return std::unexpected("the settings window cannot open: no window");
  // The window is kept for the agent's life: closing it only hides it.
  rt_.send(msg::window_set_released_when_closed, window_.get(), objc::kNo);
  rt_.send(msg::window_set_title, window_.get(), rt_.string(layout_.title));
  rt_.send(msg::window_set_content_min_size, window_.get(),
           objc::Size{layout_.min_width, layout_.min_height});
  rt_.send(msg::window_set_collection_behavior, window_.get(), kMoveToActiveSpace);
  rt_.send(msg::window_set_delegate, window_.get(), delegate_);
  view_ = objc::Ref(&rt_, rt_.send(msg::web_view_init, rt_.send(msg::object_alloc, rt_.cls("WKWebView")),
                                   frame, config.get()));
  if (!view_) return std::unexpected("the settings window cannot open: no web view");
  rt_.send(msg::web_view_set_navigation_delegate, view_.get(), delegate_);
  rt_.send(msg::window_set_content_view, window_.get(), view_.get());
  rt_.send(msg::window_center, window_.get());
  load_page();
  return {};
}

// The token travels inside this process only: into the view's URL fragment, which the page reads and then
// removes from its address; it is never on a command line, in a file or in a log line.
void SettingsWindow::load_page() {
  lost_ = false;
  if (port_ == 0) {
    rt_.send(msg::web_view_load_html, view_.get(), rt_.string(kPageUnavailableHtml), nullptr);
    return;
  }
  std::string url =
      "http://" + std::string(kBridgeHost) + ":" + std::to_string(port_) + "/index.html#token=" + token_;
  Id request = rt_.call(msg::request_with_url, rt_.call(msg::url_with_string, rt_.string(url)));
  std::fill(url.begin(), url.end(), '\0');
  rt_.send(msg::web_view_load_request, view_.get(), request);
}

Status SettingsWindow::show() {
  objc::Pool pool(rt_);
  if (!window_) {
    if (auto made = create(); !made) {
      window_.reset();
      view_.reset();
      return made;
    }
  }
  if (lost_) load_page();
  if (rt_.send(msg::window_is_miniaturized, window_.get()))
    rt_.send(msg::window_deminiaturize, window_.get(), nullptr);
  rt_.send(msg::app_activate, rt_.call(msg::app_shared), objc::kYes);
  rt_.send(msg::window_make_key_and_order_front, window_.get(), nullptr);
  return {};
}

Status SettingsWindow::hide() {
  if (!window_) return {};
  objc::Pool pool(rt_);
  rt_.send(msg::window_order_out, window_.get(), nullptr);
  return {};
}

Status SettingsWindow::unminimize() {
  if (!window_) return {};
  objc::Pool pool(rt_);
  if (rt_.send(msg::window_is_miniaturized, window_.get()))
    rt_.send(msg::window_deminiaturize, window_.get(), nullptr);
  return {};
}

Status SettingsWindow::focus() {
  if (!visible()) return std::unexpected("the window is hidden");
  objc::Pool pool(rt_);
  rt_.send(msg::app_activate, rt_.call(msg::app_shared), objc::kYes);
  rt_.send(msg::window_make_key_and_order_front, window_.get(), nullptr);
  return {};
}

bool SettingsWindow::visible() const {
  return window_ && rt_.send(msg::window_is_visible, window_.get()) != objc::kNo;
}

void SettingsWindow::decide_action(Id action, objc::Block decision_handler) {
  objc::Pool pool(rt_);
  Id request = action ? rt_.send(msg::navigation_action_request, action) : nullptr;
  Id url = request ? rt_.send(msg::request_url, request) : nullptr;
  std::string text = url ? rt_.text(rt_.send(msg::url_absolute_string, url)) : std::string();
  long type = action ? rt_.send(msg::navigation_action_type, action) : -1;
  bool in_this_window = action && rt_.send(msg::navigation_action_target_frame, action) != nullptr;
  NavigationDecision decision = decide_navigation(text, port_, type, in_this_window);
  bool followed_elsewhere =
      type == kNavigationLinkActivated && !decision.allow && !on_bridge_origin(text, port_);
  std::fill(text.begin(), text.end(), '\0');
  blocks::call(decision_handler, decision.allow ? kPolicyAllow : kPolicyCancel);
  if (decision.open_outside) {
    if (!rt_.send(msg::workspace_open_url, rt_.call(msg::workspace_shared), url))
      log_line("settings: cannot open a link in the browser (non-fatal)");
  } else if (followed_elsewhere) {
    log_line("settings: refused to open a link outside the settings page (non-fatal)");
  }
}

void SettingsWindow::decide_response(Id response, objc::Block decision_handler) {
  objc::Pool pool(rt_);
  // Anything the view cannot show itself would become a download.
  bool shows = response && rt_.send(msg::navigation_response_can_show, response) != objc::kNo;
  blocks::call(decision_handler, shows ? kPolicyAllow : kPolicyCancel);
  if (!shows) log_line("settings: refused a download from the settings page (non-fatal)");
}

// A page whose web process ended would stay blank: it loads again (with the token, as at first) while the
// window is shown, at most once per kReloadSpacing so a page that keeps failing does not spin; else when the
// window is next shown.
void SettingsWindow::page_lost() {
  log_line("settings: the page's web process ended; the page will load again");
  lost_ = true;
  auto now = now_();
  if (!visible() || (reloaded_at_ && now - *reloaded_at_ < kReloadSpacing)) return;
  reloaded_at_ = now;
  objc::Pool pool(rt_);
  load_page();
}

}  // namespace orvanta::platform::macos
