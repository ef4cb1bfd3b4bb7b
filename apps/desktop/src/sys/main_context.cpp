/*
 * Keeps iterating a GLib context until a one-shot timer fires, then handles at most 1024 further
 * ready rounds without blocking.
 */
#include "sys/main_context.h"

namespace orvanta::platform {

void drain(GMainContext* context) {
  constexpr guint kDrainMs = 50;
  constexpr int kMaxReadyRounds = 1024;
  bool done = false;
  GSource* timer = g_timeout_source_new(kDrainMs);
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &done, nullptr);
  // The timer also guarantees that the blocking iterations below wake up when nothing else is
  // queued.
  g_source_attach(timer, context);
  while (!done) g_main_context_iteration(context, TRUE);
  g_source_unref(timer);
  for (int i = 0; i < kMaxReadyRounds && g_main_context_pending(context); ++i)
    g_main_context_iteration(context, FALSE);
}

}  // namespace orvanta::platform
