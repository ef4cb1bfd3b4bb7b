#pragma once
// Helpers for GLib main contexts that a thread of ours runs.
#include <glib.h>

namespace orvanta::platform {

// Closing a connection finishes in callbacks of its own; a context dropped before they ran would strand what
// they hold. Runs the context 50 ms longer, then what is ready: bounded, however much is queued.
void drain(GMainContext* context);

}  // namespace orvanta::platform
