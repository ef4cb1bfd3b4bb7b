#pragma once
// The Objective-C runtime's C functions, looked up at run time: how the agent reaches framework classes
// without Objective-C sources. Every message goes through Runtime::send with an entry of messages.h, which
// names the class, the selector and the C signature objc_msgSend is called through; scripts/check-messages
// holds that table against GNUstep's declarations. Where the runtime is missing (Linux) the lookup fails and
// callers take their unavailable path.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>

#include "sys/dynlib.h"

namespace orvanta::platform::macos::objc {

// Distinct opaque pointers, as the runtime's own headers declare them, so an object, a selector, a block and
// a plain C pointer cannot stand in for one another.
struct Object;
struct Selector;
struct BlockLiteral;
using Id = Object*;
using Sel = Selector*;
using Block = BlockLiteral*;  // made by blocks.h
using Imp = void (*)();

// BOOL is signed char on x86_64 and bool on arm64.
#if defined(__x86_64__)
using Bool = signed char;
#else
using Bool = bool;
#endif
inline constexpr Bool kYes = 1;
inline constexpr Bool kNo = 0;

// CGFloat is double on every 64-bit system.
struct Point {
  double x = 0, y = 0;
};
struct Size {
  double width = 0, height = 0;
};
struct Rect {
  Point origin;
  Size size;
};

// A message: the class that declares it, its selector with "+" (class method) or "-" (instance method) in
// front, and its C signature after the receiver and the selector.
template <class Signature>
struct Message;
template <class R, class... A>
struct Message<R(A...)> {
  const char* cls;
  const char* selector;
  consteval Message(const char* c, const char* s) : cls(c), selector(s) {
    if (s[0] != '+' && s[0] != '-') throw "a selector starts with + or -";
  }
};

// A method our own classes implement: where the system declares it (class, category or protocol) and its
// selector and C signature, as for a message.
template <class Signature>
struct Method;
template <class R, class... A>
struct Method<R(A...)> {
  const char* declared_in;
  const char* selector;
  consteval Method(const char* d, const char* s) : declared_in(d), selector(s) {
    if (s[0] != '-') throw "our classes implement instance methods";
  }
};

// Which entry point a message returning R takes. x86_64 returns structs larger than 16 bytes in memory
// (objc_msgSend_stret) and long double on the x87 stack (objc_msgSend_fpret); arm64 has only objc_msgSend.
enum class Entry { Plain, Stret, Fpret };
template <class R>
constexpr Entry entry_for() {
#if defined(__x86_64__)
  if constexpr (std::is_same_v<R, long double>) return Entry::Fpret;
  if constexpr (std::is_class_v<R>) {
    if (sizeof(R) > 16) return Entry::Stret;
  }
#endif
  return Entry::Plain;
}

// The runtime's type encoding of one C type.
template <class T>
constexpr const char* type_code() {
  if constexpr (std::is_void_v<T>)
    return "v";
  else if constexpr (std::is_same_v<T, Id>)
    return "@";
  else if constexpr (std::is_same_v<T, Sel>)
    return ":";
  else if constexpr (std::is_same_v<T, Block>)
    return "@?";
  else if constexpr (std::is_same_v<T, Bool>)
    return std::is_same_v<Bool, bool> ? "B" : "c";
  else if constexpr (std::is_same_v<T, long>)
    return "q";
  else if constexpr (std::is_same_v<T, unsigned long>)
    return "Q";
  else if constexpr (std::is_same_v<T, int>)
    return "i";
  else if constexpr (std::is_same_v<T, double>)
    return "d";
  else if constexpr (std::is_same_v<T, void*>)
    return "^v";
  else
    static_assert(sizeof(T) == 0, "no type encoding for this type");
}

template <class R, class... A>
std::string type_encoding(const Method<R(A...)>&) {
  std::string types = std::string(type_code<R>()) + "@:";
  ((types += type_code<A>()), ...);
  return types;
}

// One method of a class made at run time.
struct MethodImp {
  const char* selector;
  Imp imp;
  std::string types;
};

// Pairs a method with its implementation; the function's type must be the method's own.
template <class R, class... A>
MethodImp implement(const Method<R(A...)>& m, R (*fn)(Id, Sel, A...)) {
  return {m.selector, reinterpret_cast<Imp>(fn), type_encoding(m)};
}

struct Runtime {
  DynLib lib;
  Id (*get_class)(const char*) = nullptr;
  Sel (*register_name)(const char*) = nullptr;
  void* msg_send = nullptr;
  void* msg_send_stret = nullptr;  // x86_64 only
  void* msg_send_fpret = nullptr;  // x86_64 only
  Id (*allocate_class_pair)(Id, const char*, size_t) = nullptr;
  void (*register_class_pair)(Id) = nullptr;
  Bool (*add_method)(Id, Sel, Imp, const char*) = nullptr;
  void (*set_associated)(Id, const void*, Id, uintptr_t) = nullptr;
  Id (*get_associated)(Id, const void*) = nullptr;

  Id cls(const char* name) const { return get_class(name); }
  // The selector of a table entry ("+name:" or "-name:") or a bare name.
  Sel sel(const char* selector) const {
    return register_name(selector + (selector[0] == '+' || selector[0] == '-' ? 1 : 0));
  }

  // Sends m to receiver; the arguments are converted to the message's own parameter types.
  template <class R, class... A, class... P>
  R send(const Message<R(A...)>& m, Id receiver, P&&... args) const {
    static_assert(sizeof...(A) == sizeof...(P), "wrong number of arguments for this message");
    using Fn = R (*)(Id, Sel, A...);
    void* entry = msg_send;
    if constexpr (entry_for<R>() == Entry::Stret) entry = msg_send_stret;
    if constexpr (entry_for<R>() == Entry::Fpret) entry = msg_send_fpret;
    return reinterpret_cast<Fn>(entry)(receiver, sel(m.selector), static_cast<A>(args)...);
  }
  // Sends a class method to the class that declares it.
  template <class R, class... A, class... P>
  R call(const Message<R(A...)>& m, P&&... args) const {
    return send(m, cls(m.cls), std::forward<P>(args)...);
  }

  // An NSString of UTF-8 text (autoreleased), and the UTF-8 text of an NSString.
  Id string(const std::string& text) const;
  std::string text(Id string) const;

  // A subclass of NSObject made and registered now, or the one an earlier call made under this name; nil
  // when the runtime refuses it.
  Id make_class(const char* name, std::initializer_list<MethodImp> methods) const;
  // Makes object stand for a C++ owner (neither retained nor owned); see owner_of.
  void set_owner(Id object, void* owner) const;
};

std::optional<Runtime> load(const std::string& path);

// The C++ owner of an instance of our classes, for the methods the runtime calls with the instance alone.
// The runtime's functions are the process's own, so the ones the latest load() found serve every load.
void* owner_of(Id object);

// An autorelease pool for the scope: what the framework hands back autoreleased goes when it ends.
class Pool {
 public:
  explicit Pool(const Runtime& rt);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  const Runtime& rt_;
  Id pool_;
};

// An object reference this side owns (+1), released when it goes.
class Ref {
 public:
  Ref() = default;
  Ref(const Runtime* rt, Id object) : rt_(rt), object_(object) {}
  Ref(Ref&& other) noexcept : rt_(other.rt_), object_(other.object_) { other.object_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  Id get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset();

 private:
  const Runtime* rt_ = nullptr;
  Id object_ = nullptr;
};

}  // namespace orvanta::platform::macos::objc
