/*
 * Loads libdispatch's entry points at run time and uses them to run C++ callables on the main
 * queue. Each callable is moved to the heap and travels as the context pointer of a plain C
 * callback: a queued task is freed after its one run, while a signal handler is kept for later
 * deliveries.
 */
#include "platform/macos/dispatch.h"

#include <signal.h>

#include <memory>

namespace orvanta::platform::macos {
namespace {

template <class T>
bool look_up(const DynLib& lib, const char* name, T& out) {
  auto symbol = lib.symbol(name);
  if (!symbol) return false;
  out = reinterpret_cast<T>(*symbol);
  return true;
}

void run_once(void* context) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(context));
  (*task)();
}

void run_each_time(void* context) {
  (*static_cast<std::function<void()>*>(context))();
}

}  // namespace

std::optional<Dispatch> Dispatch::load(const std::string& path) {
  auto lib = DynLib::open(path);
  if (!lib) return std::nullopt;
  Dispatch d(std::move(*lib));
  // The first missing symbol ends the load, so a Dispatch that is returned has every pointer set.
  if (!look_up(d.lib_, "_dispatch_main_q", d.main_queue_) ||
      !look_up(d.lib_, "_dispatch_source_type_signal", d.signal_type_) ||
      !look_up(d.lib_, "dispatch_async_f", d.async_f_) ||
      !look_up(d.lib_, "dispatch_source_create", d.source_create_) ||
      !look_up(d.lib_, "dispatch_set_context", d.set_context_) ||
      !look_up(d.lib_, "dispatch_source_set_event_handler_f", d.set_event_handler_f_) ||
      !look_up(d.lib_, "dispatch_resume", d.resume_))
    return std::nullopt;
  return d;
}

void Dispatch::on_main(std::function<void()> task) const {
  async_f_(main_queue_, new std::function<void()>(std::move(task)), run_once);
}

bool Dispatch::on_signal(int signal, std::function<void()> handler) const {
  void* source = source_create_(signal_type_, static_cast<uintptr_t>(signal), 0, main_queue_);
  // Returning here leaves the signal's disposition as it was.
  if (!source) return false;
  // Ignored, so the default action does not end the process first; the source still sees every delivery.
  ::signal(signal, SIG_IGN);
  // The source and its handler live as long as the process.
  set_context_(source, new std::function<void()>(std::move(handler)));
  set_event_handler_f_(source, run_each_time);
  // A new source starts suspended, so its context and handler are in place before the first event;
  // without this call the handler would never run.
  resume_(source);
  return true;
}

}  // namespace orvanta::platform::macos
