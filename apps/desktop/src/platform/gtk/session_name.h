#pragma once
// The session's agent on its bus: the well-known name com.orvanta.desktop with org.freedesktop.Application's
// Activate at /com/orvanta/desktop. A later launch (the menu, autostart, a terminal) calls Activate, and the
// agent that owns the name shows its settings window.
#include <gio/gio.h>

#include <expected>
#include <functional>
#include <string>

namespace orvanta::platform::gtk {

inline constexpr const char* kSessionName = "com.orvanta.desktop";
inline constexpr const char* kSessionPath = "/com/orvanta/desktop";

class SessionName {
 public:
  // on_activate runs on the main loop when a later launch asks for the window.
  SessionName(GDBusConnection* bus, std::function<void()> on_activate);
  ~SessionName();
  SessionName(const SessionName&) = delete;
  SessionName& operator=(const SessionName&) = delete;

  // Exports Activate, then asks for the name, not queued: true when this process owns it now, false when
  // another one does.
  std::expected<bool, std::string> own();
  // Gives the name up (a restart's successor takes it) and stops answering.
  void release();

  void activated() const;

 private:
  GDBusConnection* bus_;
  std::function<void()> on_activate_;
  unsigned object_id_ = 0;
  bool owned_ = false;
};

// Asks the owner of the name to show its settings window.
std::expected<void, std::string> activate_session_agent(GDBusConnection* bus);

}  // namespace orvanta::platform::gtk
