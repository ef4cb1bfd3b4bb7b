/*
 * Makes one volume or mute change on the default sink, or checks that there is one, by driving
 * libpulse's callbacks as blocking calls. Each public call opens its own Connection, waits for it
 * to be ready, and looks up the default sink's name and then its state; a change then sends one
 * setter. Callbacks run only while run_until turns the loop on the calling thread, so they write
 * to the waiting function's locals without a lock.
 */
#include "platform/linux/pulse/volume.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace orvanta::platform::linux::pulse {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kClientName = "Orvanta";

// One connection to the sound server for one change; disconnected when it goes.
struct Connection {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = nullptr;
  // Set once and shared by every wait on this connection: if connecting takes 2 s of the 3 s, the
  // queries and the setter have 1 s left between them.
  Clock::time_point deadline = Clock::now() + kTimeout;

  Connection() { context = pa_context_new(pa_mainloop_get_api(loop), kClientName); }
  // The context works through the loop's API, so it must be released before the loop is freed.
  ~Connection() {
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_mainloop_free(loop);
  }
  // A copy would release the same loop and context twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs the loop until done() holds; false when the deadline passes first or the loop fails.
  bool run_until(const std::function<bool()>& done) {
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      // The poll time is in microseconds; the full 3 s is 3,000,000, which fits an int.
      if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
          pa_mainloop_dispatch(loop) < 0)
        return false;
    }
    return true;
  }
  std::string error() const { return pa_strerror(pa_context_errno(context)); }
  // Waits for an operation to finish; false on time-out.
  bool finish(pa_operation* op) {
    if (!op) return false;
    // An operation also stops running when it is cancelled, as on a lost connection, so true does
    // not prove that the callback ran. Callers check their optional as well.
    bool done = run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // Without this a late callback could write to a caller's local that no longer exists.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }
};

struct Sink {
  std::string name;
  pa_cvolume volume{};
  bool muted = false;
};

std::expected<void, std::string> connect(Connection& c) {
  if (!c.context) return std::unexpected("cannot make a sound server client");
  // With this flag libpulse does not start a sound server when none is running.
  if (pa_context_connect(c.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected("no sound server (" + c.error() + ")");
  auto settled = [&] {
    auto s = pa_context_get_state(c.context);
    // A failed or terminated context ends the wait too, so a refused connection is reported at
    // once and not at the deadline.
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  };
  if (!c.run_until(settled)) return std::unexpected("the sound server did not answer");
  if (pa_context_get_state(c.context) != PA_CONTEXT_READY)
    return std::unexpected("no sound server (" + c.error() + ")");
  return {};
}

std::expected<std::string, std::string> default_sink_name(Connection& c) {
  std::optional<std::string> name;
  // Captures nothing, so it converts to the C function pointer; the result travels through data.
  // The name is copied because info lasts only for the callback.
  auto on_info = [](pa_context*, const pa_server_info* info, void* data) {
    *static_cast<std::optional<std::string>*>(data) =
        info && info->default_sink_name ? info->default_sink_name : "";
  };
  if (!c.finish(pa_context_get_server_info(c.context, on_info, &name)))
    return std::unexpected("the sound server did not answer (" + c.error() + ")");
  if (!name || name->empty()) return std::unexpected("no output device");
  return *name;
}

std::expected<Sink, std::string> default_sink(Connection& c) {
  auto name = default_sink_name(c);
  if (!name) return std::unexpected(name.error());
  std::optional<Sink> sink;
  auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
    // The server's answer ends with a further call that has eol set and carries no sink; it must
    // not overwrite the one stored.
    if (eol == 0 && info)
      *static_cast<std::optional<Sink>*>(data) = Sink{info->name, info->volume, info->mute != 0};
  };
  if (!c.finish(pa_context_get_sink_info_by_name(c.context, name->c_str(), on_sink, &sink)))
    return std::unexpected("the sound server did not answer (" + c.error() + ")");
  if (!sink) return std::unexpected("no output device (" + *name + ")");
  return *sink;
}

// Runs a setter and waits for the server's answer.
std::expected<void, std::string> apply(
    Connection& c, const std::function<pa_operation*(pa_context_success_cb_t, void*)>& set) {
  // Empty means no answer came, false a refusal, true success.
  std::optional<bool> ok;
  auto on_done = [](pa_context*, int success, void* data) {
    *static_cast<std::optional<bool>*>(data) = success != 0;
  };
  if (!c.finish(set(on_done, &ok)) || !ok)
    return std::unexpected("the sound server did not answer (" + c.error() + ")");
  if (!*ok) return std::unexpected("the sound server refused the change (" + c.error() + ")");
  return {};
}

std::expected<void, std::string> change_sink(Connection& c, VolumeStep step) {
  auto sink = default_sink(c);
  if (!sink) return std::unexpected(sink.error());
  const char* name = sink->name.c_str();
  if (step == VolumeStep::MuteToggle)
    return apply(c, [&](pa_context_success_cb_t cb, void* data) {
      // The toggle is sent as a fixed value, the opposite of the mute state just read.
      return pa_context_set_sink_mute_by_name(c.context, name, !sink->muted, cb, data);
    });
  pa_cvolume next = stepped(sink->volume, step);
  return apply(c, [&](pa_context_success_cb_t cb, void* data) {
    return pa_context_set_sink_volume_by_name(c.context, name, &next, cb, data);
  });
}

}  // namespace

pa_cvolume stepped(const pa_cvolume& volume, VolumeStep step) {
  double loudest = pa_cvolume_max(&volume);
  // Worked in whole percent: 29491 of 65536 is 45 %, a step up gives 55 %, and the target is
  // 36045. A step down from 4 % gives -6, held at 0.
  long percent = std::lround(loudest * kFullPercent / PA_VOLUME_NORM);
  percent += step == VolumeStep::Down ? -kStepPercent : kStepPercent;
  percent = std::clamp<long>(percent, 0, kFullPercent);
  auto target =
      static_cast<pa_volume_t>(std::lround(static_cast<double>(percent) * PA_VOLUME_NORM / kFullPercent));
  pa_cvolume out = volume;
  // Sets the loudest channel to target and scales the rest: channels at 32768 and 16384 (50 % and
  // 25 %) stepped up become 39322 and 19661.
  pa_cvolume_scale(&out, target);
  return out;
}

std::expected<void, std::string> output_available() {
  Connection c;
  auto done = connect(c);
  if (!done) return done;
  auto sink = default_sink(c);
  if (!sink) return std::unexpected(sink.error());
  return {};
}

std::expected<void, std::string> change(VolumeStep step) {
  Connection c;
  auto done = connect(c);
  if (!done) return done;
  return change_sink(c, step);
}

}  // namespace orvanta::platform::linux::pulse
