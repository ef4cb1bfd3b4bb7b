/*
 * Opens the settings window module on demand, checks its function table and drives one window
 * through it. load is the gate: it sets module_ and window_, or records in unavailable_ why it
 * failed and does not try again. hide starts a timer that ends in release_now, and show cancels
 * that timer and hands the page over again if the view was released. The page and the dark setting
 * may be given before the window exists; they are kept and applied by load.
 */
#include "platform/gtk/window_host.h"

#include <gmodule.h>

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "platform/headless/shell.h"
#include "sys/allocator.h"
#include "sys/gobject_ptr.h"

namespace orvanta::platform::gtk {
namespace {

// Installed, the module is in a directory of its own beside the agent: Debian's packaging would run ldconfig
// for a shared object directly in a directory under /usr/lib.
constexpr const char* kInstalledDir = "modules";

// data points at the WindowHost's own on_close_. An empty function counts as a close the agent did
// not handle.
gboolean host_close_requested(void* data) {
  auto* on_close = static_cast<std::function<bool()>*>(data);
  return *on_close && (*on_close)() ? TRUE : FALSE;
}

void host_log(void*, const char* line) {
  if (line) log_line(line);
}

// The module's answer as a Status; it hands over a text of its own.
Status answer(char* failure) {
  if (!failure) return {};
  GCharPtr owned(failure);
  return std::unexpected(std::string(owned.get()));
}

std::expected<const OrvantaWindowModule*, std::string> table_of(GModule* module, const std::string& path) {
  gpointer entry = nullptr;
  // A symbol can be found and still have a null address, so both are tested.
  if (!g_module_symbol(module, ORVANTA_WINDOW_MODULE_ENTRY, &entry) || !entry)
    return std::unexpected(path + " has no entry point " + ORVANTA_WINDOW_MODULE_ENTRY);
  const OrvantaWindowModule* table = reinterpret_cast<OrvantaWindowModuleEntry>(entry)();
  if (!table) return std::unexpected(path + " gave no function table");
  // Checked before any other member is used, because a table of another layout could hold its
  // function pointers elsewhere.
  if (table->abi != ORVANTA_WINDOW_MODULE_ABI)
    return std::unexpected(path + " is from another build (interface " + std::to_string(table->abi) +
                           ", this agent has " + std::to_string(ORVANTA_WINDOW_MODULE_ABI) + ")");
  return table;
}

gboolean on_release_time(void* data);

}  // namespace

// A relative path would depend on the working directory, so it yields no candidates. An agent at
// /opt/a/agent looks in /opt/a and then in /opt/a/modules.
std::vector<std::filesystem::path> window_module_candidates(const std::filesystem::path& executable) {
  if (!executable.is_absolute()) return {};
  std::filesystem::path dir = executable.parent_path();
  return {dir / ORVANTA_WINDOW_MODULE_FILE, dir / kInstalledDir / ORVANTA_WINDOW_MODULE_FILE};
}

std::expected<const OrvantaWindowModule*, std::string> open_window_module(
    const std::vector<std::filesystem::path>& candidates) {
  // Passing ec keeps is_regular_file from throwing; a path that cannot be examined counts as
  // absent.
  std::error_code ec;
  auto found = std::find_if(candidates.begin(), candidates.end(),
                            [&ec](const auto& path) { return std::filesystem::is_regular_file(path, ec); });
  if (found == candidates.end()) {
    std::string looked;
    for (const auto& path : candidates) looked += (looked.empty() ? "" : ", ") + path.string();
    return std::unexpected(std::string(ORVANTA_WINDOW_MODULE_FILE) + " is not installed beside the agent (" +
                           looked + ")");
  }
  // Only the first file that exists is tried. If it fails to load, the next candidate is not used
  // in its place.
  const std::string path = found->string();
  // Local binding: GTK's and WebKit's symbols stay out of the agent's global namespace.
  GModule* module = g_module_open(path.c_str(), G_MODULE_BIND_LOCAL);
  if (!module) return std::unexpected(std::string(g_module_error()));
  auto table = table_of(module, path);
  if (!table) {
    // The error is a string of the agent's own, so it stays valid after the module is closed.
    g_module_close(module);
    return table;
  }
  // GTK and WebKit cannot be unloaded once started.
  g_module_make_resident(module);
  return table;
}

namespace {

gboolean on_release_time(void* data) {
  static_cast<WindowHost*>(data)->release_now();
  return G_SOURCE_REMOVE;
}

}  // namespace

WindowHost::WindowHost(std::filesystem::path executable, std::function<bool()> on_close,
                       std::chrono::milliseconds release_delay)
    : executable_(std::move(executable)), on_close_(std::move(on_close)), release_delay_(release_delay) {
  // The module keeps pointers into this object: host_ and, through it, on_close_. Both outlive the
  // window, because the destructor frees the window before the members go.
  host_.data = &on_close_;
  host_.close_requested = host_close_requested;
  host_.log = host_log;
}

WindowHost::~WindowHost() {
  // The timer holds a bare pointer to this object, so it must not fire after destruction.
  if (release_source_) g_source_remove(release_source_);
  if (window_) module_->window_free(window_);
}

void WindowHost::release_now() {
  // The source ends when its callback returns, so its id is forgotten here. A stale id would keep
  // hide from starting another timer and make show remove a source that is gone.
  release_source_ = 0;
  if (!window_) return;
  module_->release(window_);
  released_ = true;
  // What the view and its page held goes back to the system, not just to the allocator's free lists.
  release_free_memory();
}

void WindowHost::set_page(uint16_t port, std::function<std::string()> token_source) {
  port_ = port;
  token_source_ = std::move(token_source);
  if (window_) hand_page_over();
}

void WindowHost::set_dark(bool dark) {
  dark_ = dark;
  // module_ is set only after open_display succeeded, which the module requires before this call.
  if (module_) module_->set_dark(dark ? TRUE : FALSE);
}

void WindowHost::hand_page_over() {
  std::string token = token_source_ ? token_source_() : std::string();
  module_->set_page(window_, port_, token.c_str(), launch_page_unavailable_html().c_str());
  // The characters are overwritten as soon as the call returns, so the module must have copied the
  // token by then.
  std::fill(token.begin(), token.end(), '\0');
}

// Once: the module is opened and GTK started on this (the main) thread, on the main loop already running.
Status WindowHost::load() {
  if (window_) return {};
  if (unavailable_) return std::unexpected(*unavailable_);
  auto table = open_window_module(window_module_candidates(executable_));
  // A module that could not be opened and a display that could not be opened both end up in
  // started, so one branch below records either.
  Status started = table ? answer((*table)->open_display()) : std::unexpected(table.error());
  if (started) {
    module_ = *table;
    // Set before the window is created, so it starts with the right appearance.
    module_->set_dark(dark_ ? TRUE : FALSE);
    window_ = module_->window_new(&host_);
    if (!window_) started = std::unexpected("the module could not make the window");
  }
  if (!started) {
    unavailable_ = "the settings window cannot open: " + started.error();
    logf("settings: {}; the rest of the agent goes on (non-fatal)", *unavailable_);
    return std::unexpected(*unavailable_);
  }
  hand_page_over();
  return {};
}

Status WindowHost::show() {
  // A timer left from an earlier hide would otherwise end while the window is shown and set
  // released_, and the next show would load the page anew.
  if (release_source_) g_source_remove(std::exchange(release_source_, 0));
  if (auto loaded = load(); !loaded) return loaded;
  // After a first load released_ is still false, so the page load has just handed over is not
  // handed over twice.
  if (std::exchange(released_, false)) hand_page_over();
  return answer(module_->show(window_));
}

Status WindowHost::hide() {
  if (!window_) return {};
  Status hidden = answer(module_->hide(window_));
  // A second hide leaves the running timer alone: with a delay of 60 seconds, hiding at 0 and
  // again at 20 still releases at 60. The timer starts even when the module reports that hiding
  // failed.
  if (!release_source_) {
    auto ms = static_cast<guint>(release_delay_.count());
    release_source_ = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, on_release_time, this, nullptr);
  }
  return hidden;
}

Status WindowHost::unminimize() {
  return window_ ? answer(module_->unminimize(window_)) : Status{};
}

Status WindowHost::focus() {
  // Unlike hide and unminimize, which succeed without a window, this fails, and gives the recorded
  // reason if loading was tried.
  if (!window_) return std::unexpected(unavailable_.value_or("the window is hidden"));
  return answer(module_->focus(window_));
}

}  // namespace orvanta::platform::gtk
