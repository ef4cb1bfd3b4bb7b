#pragma once
// A thread of the services' own that runs a GLib main loop on a private context: D-Bus signals the services
// follow (a media player's state, the colour scheme) are delivered there, whatever loop the shell runs.
#include <glib.h>

#include <functional>
#include <thread>

namespace orvanta::platform::linux {

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs fn on the loop's thread, with the loop's context as that thread's default, and waits for it:
  // signal subscriptions made inside fn deliver there. Runs fn on the caller's thread if the loop could not
  // start.
  void run_sync(const std::function<void()>& fn);

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace orvanta::platform::linux
