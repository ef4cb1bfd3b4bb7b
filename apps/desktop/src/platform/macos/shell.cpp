/*
 * Connects AppKit to the agent's handlers through one delegate object, whose C functions find
 * their MacShell by the object's owner pointer and pass each call on. Menu clicks, a reopen,
 * signals and a later launch all come down to an item id given to menu_handler_ on the main
 * thread. exit_code_ is the shared switch: once it is set, queued tasks are dropped and the run
 * loop is stopped or not entered. create() loads the libraries before a shell exists, the handlers
 * are set after that, and run() then blocks until exit().
 */
#include "platform/macos/shell.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "platform/macos/blocks.h"
#include "platform/macos/messages.h"
#include "settings/page.h"
#include "sys/process.h"

namespace orvanta::platform::macos {
namespace {

using objc::Bool;
using objc::Id;
using objc::Sel;

// Serves both as the window's label and as the item id that opens Settings, so the id in the tray
// menu has to match it.
constexpr const char* kSettingsLabel = "settings";
constexpr const char* kDelegateClass = "OrvantaShell";
// NSApplicationActivationPolicyAccessory: no Dock icon and no menu bar.
constexpr long kActivationAccessory = 1;
// NSEventTypeApplicationDefined: the event posted so that -stop: takes effect at once.
constexpr unsigned long kApplicationDefinedEvent = 15;
// NSApplicationTerminateReply.
constexpr unsigned long kTerminateNow = 1;
constexpr unsigned long kTerminateLater = 2;

// The one label known here is kSettingsLabel; show_window("about"), for instance, gives "window
// 'about' not found".
Status no_such_window(const std::string& label) {
  return std::unexpected("window '" + label + "' not found");
}

// The symbol is the address of the framework's variable, so the value is read through it. Nothing
// checks the cast: T must be the variable's declared type, an object pointer for the names and a
// double for the font weight.
template <class T>
std::expected<T, std::string> constant(const DynLib& lib, const char* name) {
  auto symbol = lib.symbol(name);
  if (!symbol) return std::unexpected(std::string("AppKit has no ") + name);
  return *static_cast<const T*>(*symbol);
}

// The methods of the shell's delegate object: the menu items' target, the application's, the window's and
// the web view's delegate, and the appearance observer. Each finds its shell through the object.
MacShell* shell_of(Id self) {
  // Null once the destructor has cleared the owner, so a message that arrives late finds no shell;
  // each caller checks for that.
  return static_cast<MacShell*>(objc::owner_of(self));
}

void on_menu_item_clicked(Id self, Sel, Id sender) {
  if (MacShell* shell = shell_of(self)) shell->menu_item_clicked(sender);
}

Bool on_should_handle_reopen(Id self, Sel, Id, Bool) {
  if (MacShell* shell = shell_of(self)) shell->reopen();
  return objc::kNo;  // done: AppKit need not do anything of its own
}

void on_did_finish_launching(Id self, Sel, Id) {
  if (MacShell* shell = shell_of(self)) shell->did_finish_launching();
}

// With no shell left nothing could finish a delayed termination, so AppKit is told to go ahead at
// once.
unsigned long on_should_terminate(Id self, Sel, Id) {
  MacShell* shell = shell_of(self);
  return shell ? shell->should_terminate() : kTerminateNow;
}

// The shell registers for a single key path, effectiveAppearance, so the path, object and change
// arguments need no look.
void on_observe_value(Id self, Sel, Id, Id, Id, void*) {
  if (MacShell* shell = shell_of(self)) shell->appearance_changed();
}

Bool on_window_should_close(Id self, Sel, Id) {
  if (MacShell* shell = shell_of(self)) (void)shell->window_should_close();
  return objc::kNo;  // never closed: the page keeps its state
}

// WebKit demands that the decision handler be called exactly once for a navigation. Either the
// window takes over that duty or, without a shell, the navigation is cancelled here.
void on_decide_navigation_action(Id self, Sel, Id, Id action, objc::Block handler) {
  if (MacShell* shell = shell_of(self)) return shell->window().decide_action(action, handler);
  blocks::call(handler, 0L);
}

void on_decide_navigation_response(Id self, Sel, Id, Id response, objc::Block handler) {
  if (MacShell* shell = shell_of(self)) return shell->window().decide_response(response, handler);
  blocks::call(handler, 0L);
}

void on_web_content_terminated(Id self, Sel, Id) {
  if (MacShell* shell = shell_of(self)) shell->window().page_lost();
}

}  // namespace

// Lives on the heap because the delegate, the tray and the window keep the address of rt, which
// must not move. loaded_ is declared before them in MacShell and is therefore destroyed after
// them. webkit stays empty until the window first asks for it.
struct MacShell::Loaded {
  objc::Runtime rt;
  Dispatch dispatch;
  DynLib foundation;
  DynLib appkit;
  std::optional<DynLib> webkit;
  AppKitConstants constants;
};

std::expected<std::shared_ptr<MacShell>, std::string> MacShell::create(ShellConfig config) {
  auto rt = objc::load(config.paths.objc_runtime);
  if (!rt) return std::unexpected("the Objective-C runtime cannot be loaded");
  auto dispatch = Dispatch::load(config.paths.dispatch_library);
  if (!dispatch) return std::unexpected("libdispatch cannot be loaded");
  // Loading a framework makes its classes known to the runtime; it stays loaded while the shell lives.
  auto foundation = DynLib::open(config.paths.foundation_framework);
  if (!foundation) return std::unexpected("Foundation cannot be loaded: " + foundation.error());
  auto appkit = DynLib::open(config.paths.appkit_framework);
  if (!appkit) return std::unexpected("AppKit cannot be loaded: " + appkit.error());
  AppKitConstants constants;
  auto device_rgb = constant<Id>(*appkit, "NSDeviceRGBColorSpace");
  auto aqua = constant<Id>(*appkit, "NSAppearanceNameAqua");
  auto dark_aqua = constant<Id>(*appkit, "NSAppearanceNameDarkAqua");
  auto regular = constant<double>(*appkit, "NSFontWeightRegular");
  // The three object constants share a type and can be checked in a loop, which reports the first
  // one missing; the double needs a check of its own.
  for (const auto* missing : {&device_rgb, &aqua, &dark_aqua})
    if (!*missing) return std::unexpected(missing->error());
  if (!regular) return std::unexpected(regular.error());
  constants = {*device_rgb, *aqua, *dark_aqua, *regular};
  // Classes can be looked up only after the framework that registers them is open, so this check
  // has to follow the loading above.
  if (!rt->cls("NSApplication") || !rt->cls("NSStatusBar"))
    return std::unexpected("AppKit's classes are missing");
  // _Exit runs no atexit handlers or static destructors, which threads still at work could trip
  // over. It need not flush streams either, hence the explicit fflush. A caller that sets its own
  // function keeps it.
  if (!config.end_process) {
    config.end_process = [](int code) {
      std::fflush(stderr);
      std::_Exit(code);
    };
  }
  auto loaded =
      std::unique_ptr<Loaded>(new Loaded{std::move(*rt), std::move(*dispatch), std::move(*foundation),
                                         std::move(*appkit), std::nullopt, constants});
  // make_shared cannot reach the private constructor, so the object is made with new.
  return std::shared_ptr<MacShell>(new MacShell(std::move(config), std::move(loaded)));
}

MacShell::MacShell(ShellConfig config, std::unique_ptr<Loaded> loaded)
    : config_(std::move(config)), loaded_(std::move(loaded)), main_thread_(std::this_thread::get_id()) {
  const objc::Runtime& rt = loaded_->rt;
  // Builds the delegate's class at run time, pairing each selector with one of the C functions
  // above; their signatures must agree with what AppKit and WebKit pass.
  Id cls = rt.make_class(kDelegateClass,
                         {objc::implement(method::menu_item_clicked, &on_menu_item_clicked),
                          objc::implement(method::app_should_handle_reopen, &on_should_handle_reopen),
                          objc::implement(method::app_did_finish_launching, &on_did_finish_launching),
                          objc::implement(method::app_should_terminate, &on_should_terminate),
                          objc::implement(method::observe_value, &on_observe_value),
                          objc::implement(method::window_should_close, &on_window_should_close),
                          objc::implement(method::decide_navigation_action, &on_decide_navigation_action),
                          objc::implement(method::decide_navigation_response, &on_decide_navigation_response),
                          objc::implement(method::web_content_terminated, &on_web_content_terminated)});
  // If the class cannot be made, delegate_ stays empty and construction goes on; show_tray()
  // reports the failure later, since a constructor has no status to return.
  if (cls) {
    delegate_ = objc::Ref(&rt, rt.send(msg::object_init, rt.send(msg::object_alloc, cls)));
    if (delegate_) rt.set_owner(delegate_.get(), this);
  }
  window_ = std::make_unique<SettingsWindow>(
      rt, delegate_.get(),
      [this] {
        // The library is opened once and its handle kept in loaded_. A failed open leaves the
        // handle empty, so the next call tries again.
        if (!loaded_->webkit) {
          auto webkit = DynLib::open(config_.paths.webkit_framework);
          if (!webkit) return false;
          loaded_->webkit = std::move(*webkit);
        }
        return true;
      },
      config_.now);
}

// The order matters. The instance goes first, as its callback captures this shell. The observer is
// removed while app_ and the delegate still exist, and the tray and window go while the runtime
// does. Clearing the owner and the application's delegate comes last, because NSApplication does
// not retain its delegate and would be left with a dangling pointer.
MacShell::~MacShell() {
  instance_.reset();
  const objc::Runtime& rt = loaded_->rt;
  objc::Pool pool(rt);
  if (observing_appearance_)
    rt.send(msg::object_remove_observer, app_, delegate_.get(), rt.string("effectiveAppearance"));
  tray_.reset();
  window_.reset();
  if (delegate_) rt.set_owner(delegate_.get(), nullptr);
  if (app_) rt.send(msg::app_set_delegate, app_, nullptr);
}

// Aborts instead of returning an error, because AppKit's state cannot be relied on after a call
// from another thread. Unlike assert, the check stays in builds with NDEBUG.
void MacShell::require_main_thread(const char* method) const {
  if (std::this_thread::get_id() == main_thread_) return;
  std::fprintf(stderr, "programming error: shell method %s called off the main thread\n", method);
  std::abort();
}

// sharedApplication creates the application object on its first call, so it is put off until
// needed. run() calls this before the code that uses app_ directly.
Id MacShell::app() {
  if (!app_) app_ = loaded_->rt.call(msg::app_shared);
  return app_;
}

bool MacShell::become_primary_instance() {
  // The callback only queues a click on Settings, so it touches no AppKit state on the thread it
  // is called on.
  auto claim = InstanceClaim::claim(config_.runtime_dir, [this] { click_menu_item(kSettingsLabel); });
  if (!claim) {
    logf("startup: cannot tell whether another agent runs: {} (non-fatal)", claim.error());
    return true;
  }
  // An empty primary means that another agent holds the claim, the one case that returns false. A
  // failed claim returns true above, so an error with the lock does not keep the agent from
  // starting.
  if (!claim->primary) return false;
  instance_ = std::move(claim->primary);
  return true;
}

int MacShell::run(const std::function<void()>& on_start) {
  // The thread that calls run() counts as the main one from here on, even if another thread built
  // the shell.
  main_thread_ = std::this_thread::get_id();
  const objc::Runtime& rt = loaded_->rt;
  {
    // The loop's own autorelease pools do not exist yet. The inner block drains this one before
    // app_run, which blocks until the agent ends.
    objc::Pool pool(rt);
    rt.send(msg::app_set_delegate, app(), delegate_.get());
    install_main_menu();
    // The menu bar's glyph follows the appearance at once; the page follows it through WebKit, which gives
    // the view's appearance to prefers-color-scheme.
    rt.send(msg::object_add_observer, app_, delegate_.get(), rt.string("effectiveAppearance"), 0UL, nullptr);
    observing_appearance_ = true;
    if (config_.handle_signals) listen_for_signals();
    on_start();
  }
  // on_start may already have called exit(). running_ was still false then, so only the code was
  // stored: after exit(3) the loop is never entered and run() returns 3.
  if (exit_code_) return *exit_code_;
  running_ = true;
  rt.send(msg::app_run, app_);
  running_ = false;
  return exit_code_.value_or(0);
}

// An accessory has no menu bar, but AppKit still takes the key equivalents of its main menu: without these,
// the settings page would have no copy, paste or undo, and Command-W would not close the window.
void MacShell::install_main_menu() {
  const objc::Runtime& rt = loaded_->rt;
  // Each alloc and init gives a reference that a Ref owns. Menus retain their items and submenus,
  // and the application its main menu, so the Refs can let go when they leave scope.
  auto alloc = [&](const char* cls) { return rt.send(msg::object_alloc, rt.cls(cls)); };
  objc::Ref main_menu(&rt, rt.send(msg::menu_init, alloc("NSMenu"), rt.string("")));
  objc::Ref edit_item(
      &rt, rt.send(msg::menu_item_init, alloc("NSMenuItem"), rt.string("Edit"), nullptr, rt.string("")));
  objc::Ref edit_menu(&rt, rt.send(msg::menu_init, alloc("NSMenu"), rt.string("Edit")));
  struct Command {
    const char* title;
    const char* action;
    const char* key;  // with Command; an upper-case key adds Shift
  };
  static constexpr Command kCommands[] = {
      {"Undo", "undo:", "z"},
      {"Redo", "redo:", "Z"},
      {"Cut", "cut:", "x"},
      {"Copy", "copy:", "c"},
      {"Paste", "paste:", "v"},
      {"Select All", "selectAll:", "a"},
      {"Close Window", "performClose:", "w"},
  };
  for (const auto& c : kCommands) {
    // No target: the action goes to whatever has the focus (the web view, the window).
    objc::Ref item(&rt, rt.send(msg::menu_item_init, alloc("NSMenuItem"), rt.string(c.title),
                                rt.sel(c.action), rt.string(c.key)));
    rt.send(msg::menu_add_item, edit_menu.get(), item.get());
  }
  rt.send(msg::menu_item_set_submenu, edit_item.get(), edit_menu.get());
  rt.send(msg::menu_add_item, main_menu.get(), edit_item.get());
  rt.send(msg::app_set_main_menu, app_, main_menu.get());
}

void MacShell::listen_for_signals() {
  const struct {
    int signal;
    const char* item;  // the tray item the signal stands for
  } routes[] = {{SIGTERM, "quit"}, {SIGINT, "quit"}, {SIGUSR1, kSettingsLabel}};
  for (const auto& route : routes) {
    std::string item = route.item;
    bool listening = loaded_->dispatch.on_signal(route.signal, [this, item] {
      // Calls the handler directly instead of through dispatch(), so it repeats that method's
      // exit_code_ check: a second SIGTERM after Quit has set the code does nothing.
      if (menu_handler_ && !exit_code_) menu_handler_(item);
    });
    if (!listening) logf("shell: cannot listen for signal {} (non-fatal)", route.signal);
  }
}

// Has no thread check, as this is how other threads hand work to the main one. exit_code_ is
// tested when the task runs, not when it is queued, so tasks still waiting at exit are dropped.
void MacShell::dispatch(std::function<void()> task) {
  loaded_->dispatch.on_main([this, task = std::move(task)] {
    if (exit_code_) return;
    objc::Pool pool(loaded_->rt);
    task();
  });
}

void MacShell::click_menu_item(const std::string& id) {
  dispatch([this, id] {
    // The handler is looked up when the task runs, so a click queued before set_menu_handler()
    // still reaches a handler set in the meantime.
    if (menu_handler_) menu_handler_(id);
  });
}

void MacShell::exit(int code) {
  require_main_thread("exit");
  // The first code wins: exit(0) followed by exit(2) ends with 0.
  if (!exit_code_) exit_code_ = code;
  // The system is ending the app (logout): Quit has run, and the process ends now, as the agent's run() would
  // end it; AppKit would otherwise end it with exit() under the agent's running threads.
  if (terminating_) return config_.end_process(*exit_code_);
  // Before the loop runs there is nothing to stop; run() finds the stored code after on_start().
  if (!running_) return;
  const objc::Runtime& rt = loaded_->rt;
  objc::Pool pool(rt);
  rt.send(msg::app_stop, app_, nullptr);
  // -stop: takes effect after the next event; this one is it.
  Id event = rt.call(msg::event_other, kApplicationDefinedEvent, objc::Point{}, 0UL, 0.0, 0L, nullptr,
                     static_cast<short>(0), 0L, 0L);
  // Posted at the front of the queue, so events already waiting do not delay the stop.
  rt.send(msg::app_post_event, app_, event, objc::kYes);
}

void MacShell::restart() {
  require_main_thread("restart");
  // The new process must find the session's lock free.
  instance_.reset();
  if (auto started = relaunch(config_.executable); !started)
    logf("shell: restart failed: {}", started.error());
  // The lock is already given up, so the process ends whether or not the relaunch worked.
  exit(0);
}

void MacShell::set_accessory_activation_policy() {
  require_main_thread("set_accessory_activation_policy");
  objc::Pool pool(loaded_->rt);
  (void)loaded_->rt.send(msg::app_set_activation_policy, app(), kActivationAccessory);
}

Status MacShell::start_command_bridge(CommandHandler handler) {
  require_main_thread("start_command_bridge");
  BridgeConfig config;
  config.assets = settings_page_assets();
  config.handler = std::move(handler);
  // Sends the bridge's tasks through the shell's own dispatch(), so they run on the main thread
  // and are dropped after exit().
  config.dispatch = [this](std::function<void()> task) { dispatch(std::move(task)); };
  auto bridge = start_bridge(std::move(config));
  if (!bridge) {
    // The window is told of either outcome: port 0 makes it show its notice, a real port and token
    // let it load the page.
    window_->set_page(0, "");
    return std::unexpected(bridge.error());
  }
  bridge_ = std::move(*bridge);
  window_->set_page(bridge_->port(), bridge_->token());
  return {};
}

void MacShell::set_menu_handler(MenuHandler handler) {
  require_main_thread("set_menu_handler");
  menu_handler_ = std::move(handler);
}

void MacShell::set_close_listener(CloseListener listener) {
  require_main_thread("set_close_listener");
  close_listener_ = std::move(listener);
}

Status MacShell::show_tray(const TrayModel& model) {
  require_main_thread("show_tray");
  if (!delegate_) return std::unexpected("the shell's delegate class could not be made");
  // Made on the first call, with the delegate as the target of its menu items; without a delegate
  // clicks would have nowhere to go, hence the check above.
  if (!tray_) tray_ = std::make_unique<StatusItem>(loaded_->rt, loaded_->constants, delegate_.get());
  return tray_->show(model);
}

bool MacShell::has_window(const std::string& label) const {
  require_main_thread("has_window");
  // True even before the NSWindow is made, because the SettingsWindow object exists from
  // construction.
  return label == kSettingsLabel;
}

Status MacShell::show_window(const std::string& label) {
  require_main_thread("show_window");
  if (label != kSettingsLabel) return no_such_window(label);
  return window_->show();
}

Status MacShell::hide_window(const std::string& label) {
  require_main_thread("hide_window");
  if (label != kSettingsLabel) return no_such_window(label);
  return window_->hide();
}

Status MacShell::unminimize_window(const std::string& label) {
  require_main_thread("unminimize_window");
  if (label != kSettingsLabel) return no_such_window(label);
  return window_->unminimize();
}

Status MacShell::focus_window(const std::string& label) {
  require_main_thread("focus_window");
  if (label != kSettingsLabel) return no_such_window(label);
  return window_->focus();
}

// The sender is turned into an id at once, while the tray still holds the menu it came from; the
// queued task then needs no menu item, even if the menu is rebuilt first.
void MacShell::menu_item_clicked(Id sender) {
  if (!tray_) return;
  // Handled after the menu has closed, not inside its tracking.
  if (auto id = tray_->item_id(sender)) click_menu_item(*id);
}

void MacShell::reopen() {
  click_menu_item(kSettingsLabel);
}

// A window shown before the application finished launching may have opened behind the other programs.
void MacShell::did_finish_launching() {
  if (window_->visible()) (void)window_->focus();
}

// Logout or restart: Quit runs (the offline beacon goes out) and ends the process; AppKit waits meanwhile.
unsigned long MacShell::should_terminate() {
  // Without a handler there is no Quit to run, and with a code set it has already run, so AppKit
  // need not wait.
  if (!menu_handler_ || exit_code_) return kTerminateNow;
  // Set before the handler is called, because Quit may call exit() inside that call, and exit()
  // reads this flag to end the process instead of stopping the loop. If Quit finishes later, the
  // flag still holds and kTerminateLater keeps AppKit waiting.
  terminating_ = true;
  menu_handler_("quit");
  return kTerminateLater;
}

void MacShell::appearance_changed() {
  // Without a tray nothing is lost: StatusItem reads the appearance itself when it is first shown.
  if (tray_) tray_->appearance_changed();
}

bool MacShell::window_should_close() {
  // A listener that returns true has dealt with the close itself, and the window is left as it is.
  // With no listener, or on false, the window is hidden.
  if (close_listener_ && close_listener_(kSettingsLabel)) return false;
  (void)window_->hide();
  return false;
}

}  // namespace orvanta::platform::macos
