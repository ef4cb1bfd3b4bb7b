#include "platform/macos/services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "sys/dynlib.h"

namespace orvanta::platform::macos {
namespace {

constexpr std::string_view kAssertionHeader = "Listed by owning process";
// MediaRemote's command number for toggling play/pause.
constexpr int32_t kMediaTogglePlayPause = 2;
// One text for each failure of media_play_pause; when the library or the symbol is missing, only
// the log tells why.
constexpr const char* kMediaFailure = "media_play_pause: MediaRemote send returned false";

using LockScreenFn = void (*)();
using SendCommandFn = bool (*)(int32_t, void*);
using CFTypeRef = const void*;

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// caffeinate watches the agent's pid, so a killed agent never leaves the Mac awake.
class CaffeinateHold final : public KeepAwakeHold {
 public:
  CaffeinateHold(Child child, std::optional<helper::LeaseHandle> lease)
      : child_(std::move(child)), lease_(std::move(lease)) {}
  // Dropping the hold ends the session just as an explicit release does, so release can run twice
  // on one object.
  ~CaffeinateHold() override { release(HoldEnd::Stopped); }

  // True once caffeinate has exited, for instance because its time ran out. A failed check and a
  // child that is still running both give false.
  bool lapsed() override {
    auto status = child_.try_wait();
    return status && status->has_value();
  }

  // The lease goes last: dropping it tells the helper to restore sleep.
  void release(HoldEnd) override {
    (void)child_.kill();
    (void)child_.wait();
    child_.close_pipes();
    // Does not wait for the helper: the handle sets the stop flag and detaches its renewal thread,
    // which sends "disable" at its next poll, so sleep may be restored shortly after this returns.
    lease_.reset();
  }

 private:
  Child child_;
  std::optional<helper::LeaseHandle> lease_;
};

// CoreFoundation's C functions, looked up at run time; absent outside macOS.
struct CoreFoundation {
  // Kept beside the pointers looked up from it, so that library and pointers live equally long.
  DynLib lib;
  // The caller owns the string this creates and must pass it to release.
  CFTypeRef (*make_string)(CFTypeRef, const char*, uint32_t) = nullptr;
  void (*release)(CFTypeRef) = nullptr;
  static constexpr uint32_t kUtf8 = 0x08000100;

  static std::optional<CoreFoundation> load(const std::string& path) {
    auto lib = DynLib::open(path);
    if (!lib) return std::nullopt;
    auto make = lib->symbol("CFStringCreateWithCString");
    auto rel = lib->symbol("CFRelease");
    if (!make || !rel) return std::nullopt;
    CoreFoundation cf{std::move(*lib)};
    cf.make_string = reinterpret_cast<CFTypeRef (*)(CFTypeRef, const char*, uint32_t)>(*make);
    cf.release = reinterpret_cast<void (*)(CFTypeRef)>(*rel);
    return cf;
  }
  std::optional<void*> symbol(const char* name) const {
    auto s = lib.symbol(name);
    return s ? std::optional(*s) : std::nullopt;
  }
};

// AXIsProcessTrustedWithOptions({AXTrustedCheckOptionPrompt: true}), every piece reached at run time.
std::optional<bool> prompt_accessibility(const Paths& paths, DynLib& ax) {
  auto cf = CoreFoundation::load(paths.core_foundation_framework);
  if (!cf) return std::nullopt;
  auto make_dict = cf->symbol("CFDictionaryCreate");
  auto true_value = cf->symbol("kCFBooleanTrue");
  auto key_callbacks = cf->symbol("kCFTypeDictionaryKeyCallBacks");
  auto value_callbacks = cf->symbol("kCFTypeDictionaryValueCallBacks");
  auto ask = ax.symbol("AXIsProcessTrustedWithOptions");
  // Everything is looked up before the first object is created, so this return has nothing to
  // release.
  if (!make_dict || !true_value || !key_callbacks || !value_callbacks || !ask) return std::nullopt;
  auto cf_dict = reinterpret_cast<CFTypeRef (*)(CFTypeRef, const CFTypeRef*, const CFTypeRef*, long,
                                                const void*, const void*)>(*make_dict);
  // The key is made from its text: with the CFType callbacks the dictionary compares keys by
  // content, so it matches the framework's own constant.
  CFTypeRef key = cf->make_string(nullptr, "AXTrustedCheckOptionPrompt", CoreFoundation::kUtf8);
  // kCFBooleanTrue is a pointer variable, so its symbol is the variable's address and is read
  // through once. The callback tables are structs and are passed by address as they are.
  CFTypeRef value = *static_cast<CFTypeRef*>(*true_value);
  CFTypeRef options = cf_dict(nullptr, &key, &value, 1, *key_callbacks, *value_callbacks);
  bool trusted = reinterpret_cast<unsigned char (*)(CFTypeRef)>(*ask)(options) != 0;
  // Only what was created here is released; value is a shared constant and not ours to give back.
  cf->release(options);
  cf->release(key);
  return trusted;
}

// Keeps two failures apart in the text: "osascript spawn: ..." when the tool could not be run,
// "osascript exited ..." when it ran and failed.
Status exit_ok(const std::expected<ExitStatus, std::string>& status, const std::string& tool) {
  if (!status) return std::unexpected(tool + " spawn: " + status.error());
  if (!status->success()) return std::unexpected(tool + " exited " + status->text());
  return {};
}

}  // namespace

// Keeps the non-blank lines after the header, trimmed and indented by two spaces. "summary\nListed
// by owning process:\n   pid 7\n" gives the heading and "  pid 7"; output without the header gives
// an empty list.
std::vector<std::string> assertion_log_lines(std::string_view output) {
  std::vector<std::string> lines;
  bool listing = false;
  size_t pos = 0;
  // A last line without a newline ends at output.size(), which sets pos one past the size and
  // stops the loop. After a final newline one empty piece is still visited and dropped as blank.
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kAssertionHeader)) {
      listing = true;
      continue;
    }
    if (!listing) continue;
    std::string_view t = text::trim(line);
    if (t.empty()) continue;
    // The heading waits for the first entry, so a header with nothing below it logs nothing.
    if (lines.empty()) lines.emplace_back("active assertions before sleep:");
    lines.push_back("  " + std::string(t));
  }
  return lines;
}

// Puts a backslash before each backslash and double quote, so the text can stand inside an
// AppleScript string literal: say "hi" becomes say \"hi\". Other bytes, newlines included, pass
// unchanged.
std::string escape_applescript(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The script reads the current setting and changes it in one run, so no volume is remembered here:
// Up at 45 asks for 55, Down for 35.
std::string volume_script(VolumeStep step) {
  switch (step) {
    case VolumeStep::Up:
      return "set volume output volume ((output volume of (get volume settings)) + 10)";
    case VolumeStep::Down:
      return "set volume output volume ((output volume of (get volume settings)) - 10)";
    case VolumeStep::MuteToggle:
      break;
  }
  return "set volume output muted (not (output muted of (get volume settings)))";
}

std::string launch_agent_plist(const std::string& executable) {
  // Reads from the source and appends to a separate string, so the ampersand of an entity just
  // written is not escaped again. Quotes can stay, as the path is element text and not an
  // attribute.
  auto escape = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '&')
        out += "&amp;";
      else if (c == '<')
        out += "&lt;";
      else if (c == '>')
        out += "&gt;";
      else
        out.push_back(c);
    }
    return out;
  };
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n<dict>\n  <key>Label</key>\n  <string>") +
         kLaunchAgentLabel + "</string>\n  <key>ProgramArguments</key>\n  <array>\n    <string>" +
         escape(executable) + "</string>\n  </array>\n  <key>RunAtLoad</key>\n  <true/>\n</dict>\n</plist>\n";
}

// A failed or timed-out run, a bad exit status and a blank name all lead to the fallback, so
// callers always get a name to show.
std::string Services::device_name() {
  auto out = run_capture(config_.paths.scutil, {"--get", "ComputerName"}, kScutilTimeout);
  if (out && out->status.success()) {
    std::string name = text::trim_unicode(text::utf8_lossy(out->out));
    if (!name.empty()) return name;
  }
  return kFallbackDeviceName;
}

std::optional<std::string> Services::os_version() {
  auto out = run_capture(config_.paths.sw_vers, {"-productVersion"});
  if (!out || !out->status.success()) return std::nullopt;
  std::string v(text::trim(text::utf8_lossy(out->out)));
  if (v.empty()) return std::nullopt;
  return v;
}

// Tests for presence only: the tools are not run, and the lock function is looked up but not
// called.
Capabilities Services::capabilities() {
  Capabilities c;
  c.can_keep_awake = file_exists(config_.paths.caffeinate);
  auto login = DynLib::open(config_.paths.login_framework);
  c.can_lock_screen = login && login->symbol("SACLockScreenImmediate").has_value();
  c.can_sleep_machine = file_exists(config_.paths.pmset);
  return c;
}

// Asks without prompting the user. nullopt means that the question could not be put, false that
// access is not granted.
std::optional<bool> Services::accessibility_trusted() {
  auto lib = DynLib::open(config_.paths.application_services_framework);
  if (!lib) return std::nullopt;
  auto sym = lib->symbol("AXIsProcessTrusted");
  if (!sym) return std::nullopt;
  return reinterpret_cast<unsigned char (*)()>(*sym)() != 0;
}

bool is_dark_style(std::string_view value) {
  constexpr std::string_view kDark = "dark";
  if (value.size() != kDark.size()) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDark[i]) return false;
  }
  return true;
}

Appearance Services::appearance() {
  // The global user default "AppleInterfaceStyle" is "Dark" in dark mode and absent in light mode.
  auto cf = CoreFoundation::load(config_.paths.core_foundation_framework);
  if (!cf) return Appearance::Light;
  auto copy = cf->symbol("CFPreferencesCopyAppValue");
  auto any_app = cf->symbol("kCFPreferencesAnyApplication");
  auto get_text = cf->symbol("CFStringGetCString");
  auto type_of = cf->symbol("CFGetTypeID");
  auto string_type = cf->symbol("CFStringGetTypeID");
  if (!copy || !any_app || !get_text || !type_of || !string_type) return Appearance::Light;
  CFTypeRef key = cf->make_string(nullptr, "AppleInterfaceStyle", CoreFoundation::kUtf8);
  CFTypeRef value =
      reinterpret_cast<CFTypeRef (*)(CFTypeRef, CFTypeRef)>(*copy)(key, *static_cast<CFTypeRef*>(*any_app));
  bool dark = false;
  if (value) {
    auto type_id = reinterpret_cast<unsigned long (*)(CFTypeRef)>(*type_of)(value);
    if (type_id == reinterpret_cast<unsigned long (*)()>(*string_type)()) {
      // Compared here, in ASCII: CoreFoundation's case-insensitive comparison folds more than ASCII.
      char text[16] = {};
      auto to_text = reinterpret_cast<unsigned char (*)(CFTypeRef, char*, long, uint32_t)>(*get_text);
      if (to_text(value, text, sizeof text, CoreFoundation::kUtf8) != 0) dark = is_dark_style(text);
    }
    cf->release(value);
  }
  cf->release(key);
  return dark ? Appearance::Dark : Appearance::Light;
}

std::expected<std::unique_ptr<KeepAwakeHold>, std::string> Services::hold_awake(uint64_t secs,
                                                                                bool lid_closed) {
  // caffeinate ends with the agent through -w or after secs through -t, whichever comes first,
  // even if the hold is never released.
  auto child = spawn(config_.paths.caffeinate,
                     {"-dimsu", "-w", std::to_string(::getpid()), "-t", std::to_string(secs)}, {});
  if (!child) {
    logf("failed to spawn caffeinate: {}", child.error());
    return std::unexpected("caffeinate_spawn: " + child.error());
  }
  std::optional<helper::LeaseHandle> lease;
  if (lid_closed) {
    // Waits for the daemon's reply to "enable", so a lease in hand means that the daemon accepted
    // it.
    auto started = helper::imp::start_lease(config_.paths, config_.lease_timing);
    // A lid-closed session is all or nothing: without the lease, caffeinate is killed and reaped
    // before the error goes back, so a refused request leaves nothing keeping the Mac awake.
    if (!started) {
      (void)child->kill();
      (void)child->wait();
      logf("keep_awake: lid-closed lease failed: {}", started.error());
      return std::unexpected("lid_helper: " + started.error());
    }
    lease = std::move(*started);
  }
  return std::make_unique<CaffeinateHold>(std::move(*child), std::move(lease));
}

Status Services::lock_screen() {
  auto lib = DynLib::open(config_.paths.login_framework);
  if (!lib) {
    std::string text = "dlopen(login.framework) failed: " + lib.error();
    log_line(text);
    return std::unexpected(text);
  }
  auto sym = lib->symbol("SACLockScreenImmediate");
  if (!sym) {
    std::string text = "dlsym(SACLockScreenImmediate) failed: " + sym.error();
    log_line(text);
    return std::unexpected(text);
  }
  // Called as returning nothing, so success here means that the call was made.
  reinterpret_cast<LockScreenFn> (*sym)();
  return {};
}

Status Services::sleep_now() {
  // Also ends caffeinate processes the agent does not own; whether any were running does not matter.
  (void)run_status(config_.paths.killall, {"caffeinate"});
  // Listed after killall, so the log shows what still holds the Mac awake once caffeinate is gone.
  // This is for diagnosis only: if the listing fails, sleep is requested all the same.
  if (auto out = run_capture(config_.paths.pmset, {"-g", "assertions"})) {
    for (const auto& line : assertion_log_lines(text::utf8_lossy(out->out))) log_line(line);
  }
  auto status = run_status(config_.paths.pmset, {"sleepnow"});
  if (!status) {
    logf("failed to invoke pmset sleepnow: {}", status.error());
    return std::unexpected("pmset sleepnow: " + status.error());
  }
  logf("pmset sleepnow: {}", status->text());
  if (!status->success()) return std::unexpected("pmset sleepnow exited " + status->text());
  return {};
}

Status Services::media_play_pause() {
  auto lib = DynLib::open(config_.paths.media_remote_framework);
  if (!lib) {
    logf("dlopen(MediaRemote.framework) failed: {}", lib.error());
    return std::unexpected(kMediaFailure);
  }
  auto sym = lib->symbol("MRMediaRemoteSendCommand");
  if (!sym) {
    logf("dlsym(MRMediaRemoteSendCommand) failed: {}", sym.error());
    return std::unexpected(kMediaFailure);
  }
  if (!reinterpret_cast<SendCommandFn>(*sym)(kMediaTogglePlayPause, nullptr))
    return std::unexpected(kMediaFailure);
  return {};
}

Status Services::change_volume(VolumeStep step) {
  return exit_ok(run_status(config_.paths.osascript, {"-e", volume_script(step)}), "osascript");
}

// Enabling, disabling and checking all take the path from here, so they agree on one file, named
// after the launch agent's label.
std::filesystem::path Services::launch_agent_path() const {
  return config_.home / "Library" / "LaunchAgents" / (std::string(kLaunchAgentLabel) + ".plist");
}

// Writes the file without telling launchd, which reads it at the next login. Enabling again
// rewrites it with the current executable path.
Status Services::autostart_enable() {
  auto path = launch_agent_path();
  if (auto made = files::create_dir_all(path.parent_path()); !made) return made;
  return files::write_atomic(path, launch_agent_plist(config_.executable.string()), 0644);
}

Status Services::autostart_disable() {
  std::error_code ec;
  // A file that is already gone is not an error, so disabling twice succeeds.
  std::filesystem::remove(launch_agent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<bool, std::string> Services::autostart_is_enabled() {
  std::error_code ec;
  // Only presence counts, not content. A missing file gives false without an error; ec is set when
  // the path cannot be examined.
  bool exists = std::filesystem::exists(launch_agent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return exists;
}

std::expected<ExitStatus, std::string> Services::open(const std::string& target) {
  // What the opened program prints is its own, not a line of the agent's log.
  return run_status(config_.paths.open, {target}, {.discard_output = true});
}

std::expected<ExitStatus, std::string> Services::reveal(const std::string& file) {
  return run_status(config_.paths.open, {"-R", file}, {.discard_output = true});
}

std::optional<std::string> Services::system_pane_url(const std::string& pane) {
  static const std::pair<const char*, const char*> panes[] = {
      {"login_items", "x-apple.systempreferences:com.apple.LoginItems-Settings.extension"},
      {"accessibility", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
      {"notifications", "x-apple.systempreferences:com.apple.preference.notifications"}};
  for (auto [name, url] : panes)
    if (pane == name) return url;
  return std::nullopt;
}

bool Services::request_accessibility() {
  auto lib = DynLib::open(config_.paths.application_services_framework);
  if (!lib) {
    log_line("request_accessibility_trust: dlopen(ApplicationServices) failed");
    return false;
  }
  // Checked here only so that the log can name the missing function; prompt_accessibility looks it
  // up again.
  if (!lib->symbol("AXIsProcessTrustedWithOptions")) {
    log_line("request_accessibility_trust: AXIsProcessTrustedWithOptions not found");
    return false;
  }
  // The prompt does not hold up the call, so a grant made in it shows in a later
  // accessibility_trusted. False also covers a prompt that could not be made.
  return prompt_accessibility(config_.paths, *lib).value_or(false);
}

void Services::notification_request_authorization(std::function<void(bool granted, bool error)> done) {
  notifications_->request_authorization(std::move(done));
}

void Services::notification_settings(std::function<void(NotificationStatus status)> done) {
  notifications_->settings(std::move(done));
}

void Services::notification_add(const std::string& id, const std::string& title, const std::string& body,
                                std::function<void(bool error)> done) {
  notifications_->add(id, title, body, std::move(done));
}

HelperStatus Services::helper_status() {
  return helper::imp::status(config_.paths);
}

Status Services::install_helper() {
  return helper::imp::install(config_.paths);
}

Status Services::uninstall_helper() {
  return helper::imp::uninstall(config_.paths);
}

// Opens a connection of its own, so it needs no lease in this process.
Status Services::clear_lid_closed() {
  return helper::imp::disable_now(config_.paths);
}

std::optional<bool> Services::disablesleep_active() {
  return helper::imp::disablesleep_active(config_.paths);
}

std::optional<std::string> Services::lid_closed_stuck_warning() {
  // An unknown state counts as off and gives no warning. Sessions are not checked here, so the
  // text holds only if the caller asks while none is active.
  if (!disablesleep_active().value_or(false)) return std::nullopt;
  return "startup: WARNING — `pmset disablesleep` is set but no keep-awake session is active. Lid-closed "
         "mode "
         "may be stuck from a previous session; open Settings to review.";
}

Status Services::run_privileged(const std::string& script) {
  // The script becomes a string literal inside AppleScript, hence the escaping: an unescaped quote
  // in it would end the literal early.
  std::string apple_script =
      "do shell script \"" + escape_applescript(script) + "\" with administrator privileges";
  auto out = run_capture(config_.paths.osascript, {"-e", apple_script});
  if (!out) return std::unexpected("Could not launch osascript: " + out.error());
  if (out->status.success()) return {};
  // -128 is AppleScript's error number for a cancelled dialog; it is matched as well because the
  // message's wording can be translated.
  if (out->err.find("User canceled") != std::string::npos || out->err.find("-128") != std::string::npos)
    return std::unexpected("Installation cancelled.");
  std::string detail(text::trim(out->err));
  if (detail.empty()) return std::unexpected("Install failed (osascript returned no detail).");
  return std::unexpected("Install failed: " + detail);
}

}  // namespace orvanta::platform::macos
