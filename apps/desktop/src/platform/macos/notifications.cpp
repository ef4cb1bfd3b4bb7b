/*
 * Sends notification requests to the system's center, which the first call of any public method
 * sets up through center(). The outcome of that setup, good or bad, is kept for the life of the
 * object. Each request wraps its callback in a block that owns it, since the answer can arrive
 * after the method has returned.
 */
#include "platform/macos/notifications.h"

#include "base/log.h"
#include "platform/macos/blocks.h"
#include "platform/macos/messages.h"
#include "platform/macos/objc.h"

namespace orvanta::platform::macos {
namespace {

using objc::Id;

constexpr const char* kDelegateClass = "OrvantaNotificationDelegate";

// The answer goes back by calling the block, not by a return value; the mask is 16 + 8 + 2 = 26.
void on_will_present(Id, objc::Sel, Id, Id, objc::Block handler) {
  blocks::call(handler, kPresentBanner | kPresentList | kPresentSound);
}

}  // namespace

// Members are destroyed in reverse order, so both references are released while the runtime and
// the frameworks are still loaded. The references point at rt, so a Center must stay at one
// address, hence the heap.
struct NotificationCenter::Center {
  objc::Runtime rt;
  DynLib foundation;
  DynLib framework;
  objc::Ref center;
  objc::Ref delegate;
};

NotificationCenter::NotificationCenter(Paths paths) : paths_(std::move(paths)) {}

// Defined here because unique_ptr needs the complete Center type to delete it.
NotificationCenter::~NotificationCenter() = default;

// Returns null when setup failed. An early return still completes call_once, so a failure is
// logged once and not retried; concurrent first callers wait for the result.
NotificationCenter::Center* NotificationCenter::center() {
  std::call_once(once_, [this] {
    auto unavailable = [](const std::string& why) {
      logf("notifications: the notification center is unavailable: {}; no banner is shown", why);
    };
    auto rt = objc::load(paths_.objc_runtime);
    if (!rt) return unavailable("the Objective-C runtime cannot be loaded");
    auto foundation = DynLib::open(paths_.foundation_framework);
    if (!foundation) return unavailable("Foundation cannot be loaded");
    auto framework = DynLib::open(paths_.user_notifications_framework);
    if (!framework) return unavailable("UserNotifications cannot be loaded");
    auto c =
        std::unique_ptr<Center>(new Center{std::move(*rt), std::move(*foundation), std::move(*framework)});
    const objc::Runtime& r = c->rt;
    // Declared after c, so on an early return the pool drains before the runtime it uses is
    // destroyed.
    objc::Pool pool(r);
    // currentNotificationCenter raises an exception, which would end the agent, in a process without one.
    if (!r.send(msg::bundle_identifier, r.call(msg::bundle_main)))
      return unavailable("the agent does not run from its app bundle");
    if (!r.cls("UNUserNotificationCenter")) return unavailable("UNUserNotificationCenter is missing");
    // Ref releases what it holds, so the shared center is retained first; the delegate below
    // already comes owned from alloc and init.
    c->center = objc::Ref(&c->rt, r.send(msg::object_retain, r.call(msg::center_current)));
    if (!c->center) return unavailable("the notification center did not answer");
    Id cls = r.make_class(kDelegateClass, {objc::implement(method::will_present, &on_will_present)});
    if (cls) c->delegate = objc::Ref(&c->rt, r.send(msg::object_init, r.send(msg::object_alloc, cls)));
    // The center keeps its delegate weakly; this object keeps it alive.
    if (c->delegate) r.send(msg::center_set_delegate, c->center.get(), c->delegate.get());
    // Moves only the pointer: r and pool still refer to the same Runtime.
    center_ = std::move(c);
  });
  return center_.get();
}

void NotificationCenter::request_authorization(std::function<void(bool granted, bool error)> done) {
  Center* c = center();
  // Without a center the callback runs at once on the calling thread.
  if (!c) return done(false, true);
  objc::Pool pool(c->rt);
  objc::Block block = blocks::bool_object(
      [done = std::move(done)](bool granted, Id error) { done(granted, error != nullptr); });
  c->rt.send(msg::center_request_authorization, c->center.get(), kAuthorizationOptions, block);
  blocks::release(block);
}

void NotificationCenter::settings(std::function<void(int status)> done) {
  Center* c = center();
  if (!c) return;
  objc::Pool pool(c->rt);
  // The block keeps the plain pointer c, so this object must outlive the pending answer.
  objc::Block block = blocks::object([c, done = std::move(done)](Id settings) {
    if (settings) done(static_cast<int>(c->rt.send(msg::settings_authorization_status, settings)));
  });
  c->rt.send(msg::center_get_settings, c->center.get(), block);
  blocks::release(block);
}

void NotificationCenter::add(const std::string& id, const std::string& title, const std::string& body,
                             std::function<void(bool error)> done) {
  Center* c = center();
  if (!c) return done(true);
  const objc::Runtime& r = c->rt;
  objc::Pool pool(r);
  // No sound, no badge, no category, no user info; no trigger: delivered at once.
  objc::Ref content(
      &c->rt, r.send(msg::object_init, r.send(msg::object_alloc, r.cls("UNMutableNotificationContent"))));
  r.send(msg::content_set_title, content.get(), r.string(title));
  r.send(msg::content_set_body, content.get(), r.string(body));
  // The request is autoreleased and lives until pool drains, after it has been handed over.
  // Reusing an id replaces the earlier notification.
  Id request = r.call(msg::request_with_identifier, r.string(id), content.get(), nullptr);
  objc::Block block = blocks::object([done = std::move(done)](Id error) { done(error != nullptr); });
  r.send(msg::center_add_request, c->center.get(), request, block);
  blocks::release(block);
}

}  // namespace orvanta::platform::macos
