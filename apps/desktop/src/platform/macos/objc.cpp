/*
 * Loads the Objective-C runtime's functions by name and builds strings, classes and scoped
 * ownership on them. A Runtime comes from load(), and each Pool or Ref that holds an object needs
 * it alive until that object is released.
 */
#include "platform/macos/objc.h"

#include <atomic>

#include "platform/macos/messages.h"

namespace orvanta::platform::macos::objc {
namespace {

// OBJC_ASSOCIATION_ASSIGN: the runtime keeps the pointer as it is and never messages it.
constexpr uintptr_t kAssociationAssign = 0;
// The key our classes' instances keep their owner under; only its address matters.
constexpr char kOwnerKey = 0;

// Shared by the process because owner_of gets only an object, with no Runtime at hand.
std::atomic<Id (*)(Id, const void*)> g_get_associated{nullptr};

template <class T>
bool look_up(const DynLib& lib, const char* name, T& out) {
  auto symbol = lib.symbol(name);
  if (!symbol) return false;
  out = reinterpret_cast<T>(*symbol);
  return true;
}

}  // namespace

// All or nothing: one missing symbol gives nullopt, so callers need not check single function
// pointers.
std::optional<Runtime> load(const std::string& path) {
  auto lib = DynLib::open(path);
  if (!lib) return std::nullopt;
  Runtime rt{std::move(*lib)};
  bool found = look_up(rt.lib, "objc_getClass", rt.get_class) &&
               look_up(rt.lib, "sel_registerName", rt.register_name) &&
               look_up(rt.lib, "objc_msgSend", rt.msg_send) &&
               look_up(rt.lib, "objc_allocateClassPair", rt.allocate_class_pair) &&
               look_up(rt.lib, "objc_registerClassPair", rt.register_class_pair) &&
               look_up(rt.lib, "class_addMethod", rt.add_method) &&
               look_up(rt.lib, "objc_setAssociatedObject", rt.set_associated) &&
               look_up(rt.lib, "objc_getAssociatedObject", rt.get_associated);
#if defined(__x86_64__)
  found = found && look_up(rt.lib, "objc_msgSend_stret", rt.msg_send_stret) &&
          look_up(rt.lib, "objc_msgSend_fpret", rt.msg_send_fpret);
#endif
  if (!found) return std::nullopt;
  g_get_associated.store(rt.get_associated);
  return rt;
}

// The text is passed as a C string, so it ends at the first zero byte.
Id Runtime::string(const std::string& text) const {
  return call(msg::string_with_utf8, text.c_str());
}

std::string Runtime::text(Id string) const {
  if (!string) return {};
  const char* utf8 = send(msg::string_utf8, string);
  return utf8 ? std::string(utf8) : std::string();
}

Id Runtime::make_class(const char* name, std::initializer_list<MethodImp> methods) const {
  // An existing class is returned as it is, and methods is ignored; different method sets need
  // different names.
  if (Id existing = get_class(name)) return existing;
  Id cls = allocate_class_pair(get_class("NSObject"), name, 0);
  if (!cls) return nullptr;
  // Methods go in before registration, so the class is complete once it can be used.
  for (const auto& m : methods) add_method(cls, sel(m.selector), m.imp, m.types.c_str());
  register_class_pair(cls);
  return cls;
}

void Runtime::set_owner(Id object, void* owner) const {
  set_associated(object, &kOwnerKey, static_cast<Id>(owner), kAssociationAssign);
}

// Null for a nil object, before a successful load(), or when no owner was set.
void* owner_of(Id object) {
  auto get = g_get_associated.load();
  return object && get ? static_cast<void*>(get(object, &kOwnerKey)) : nullptr;
}

Pool::Pool(const Runtime& rt) : rt_(rt), pool_(rt.call(msg::pool_new)) {}

Pool::~Pool() {
  rt_.send(msg::pool_drain, pool_);
}

Ref& Ref::operator=(Ref&& other) noexcept {
  if (this != &other) {
    // Releases the old object through its own runtime, before rt_ is overwritten.
    reset();
    rt_ = other.rt_;
    object_ = other.object_;
    other.object_ = nullptr;
  }
  return *this;
}

// Clearing the pointer makes a second reset, or the destructor after it, do nothing.
void Ref::reset() {
  if (object_ && rt_) rt_->send(msg::object_release, object_);
  object_ = nullptr;
}

}  // namespace orvanta::platform::macos::objc
