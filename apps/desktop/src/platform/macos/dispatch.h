#pragma once
// libdispatch's C functions, looked up at run time: work for the main thread goes onto the main queue, and
// signals arrive as dispatch sources on it, the way an AppKit program takes them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sys/dynlib.h"

namespace orvanta::platform::macos {

class Dispatch {
 public:
  static std::optional<Dispatch> load(const std::string& path);

  // Runs task on the main thread, after what is queued before it; callable from any thread.
  void on_main(std::function<void()> task) const;

  // Takes the signal away from its default action and runs handler on the main thread each time it arrives;
  // false when libdispatch refuses the source.
  bool on_signal(int signal, std::function<void()> handler) const;

 private:
  explicit Dispatch(DynLib lib) : lib_(std::move(lib)) {}

  DynLib lib_;
  void* main_queue_ = nullptr;         // &_dispatch_main_q, which dispatch_get_main_queue() returns
  const void* signal_type_ = nullptr;  // &_dispatch_source_type_signal: DISPATCH_SOURCE_TYPE_SIGNAL
  void (*async_f_)(void* queue, void* context, void (*work)(void*)) = nullptr;
  void* (*source_create_)(const void* type, uintptr_t handle, uintptr_t mask, void* queue) = nullptr;
  void (*set_context_)(void* object, void* context) = nullptr;
  void (*set_event_handler_f_)(void* source, void (*handler)(void*)) = nullptr;
  void (*resume_)(void* object) = nullptr;
};

}  // namespace orvanta::platform::macos
