#include "platform/linux/loop.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

#include "base/log.h"

namespace orvanta::platform::linux {
namespace {

struct Job {
  const std::function<void()>* fn;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

gboolean run_job(gpointer data) {
  auto* job = static_cast<Job*>(data);
  // No exception may unwind through GLib's frames.
  try {
    (*job->fn)();
  } catch (const std::exception& e) {
    logf("services: signal thread job failed: {} (non-fatal)", e.what());
  }
  std::lock_guard lock(job->mutex);
  job->done = true;
  job->cv.notify_all();
  return G_SOURCE_REMOVE;
}

// Signals are the shell's to handle; a thread of the services never takes one, whenever it was started.
void block_signals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

gboolean quit_loop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

Loop::Loop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  try {
    thread_ = std::thread([this] {
      block_signals();
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  } catch (const std::system_error& e) {
    logf("services: cannot start the D-Bus signal thread: {} (non-fatal)", e.what());
  }
}

Loop::~Loop() {
  if (thread_.joinable()) {
    g_main_context_invoke(context_, quit_loop, loop_);
    thread_.join();
  }
  // Sources still attached (subscriptions of closed connections) go with the context.
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void Loop::run_sync(const std::function<void()>& fn) {
  if (!thread_.joinable()) return fn();
  Job job{&fn};
  g_main_context_invoke(context_, run_job, &job);
  std::unique_lock lock(job.mutex);
  job.cv.wait(lock, [&] { return job.done; });
}

}  // namespace orvanta::platform::linux
