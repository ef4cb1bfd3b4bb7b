#pragma once
// A recording stand-in for the Objective-C runtime, libdispatch and the framework classes the macOS shell and
// services talk to, built as a shared library (orvanta_fake_objc) that the code under test loads at the paths
// it would load libobjc, libdispatch and the frameworks from. objc_msgSend is a trampoline, as the real one
// is: it looks the method up by receiver and selector and jumps to it with the caller's registers, so every
// message arrives at a function of exactly the C type the sender cast objc_msgSend to. The framework classes
// answer every message of platform/macos/messages.h with such a function, generated from the table: each
// call is recorded with its arguments, and answered by a script, a built-in behaviour (setters keep their
// value, getters give it back, constructors make objects) or zero. A message the fake classes do not declare
// stops the test. The main queue is run by the test (drain) or by -[NSApplication run].
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/macos/objc.h"

namespace orvanta::testing::fake_objc {

using platform::macos::objc::Block;
using platform::macos::objc::Id;
using platform::macos::objc::Sel;

// One argument or answer, as recorded.
struct Value {
  enum Kind { None, Object, Selector, Pointer, BlockRef, Integer, Real, Struct, Text, List };
  Kind kind = None;
  const void* ptr = nullptr;   // Object, Selector (its name), Pointer, BlockRef (our copy)
  long long integer = 0;       // Integer (also BOOL)
  double real = 0;             // Real
  std::vector<double> fields;  // Struct: NSPoint x y, NSSize w h, NSRect x y w h
  std::string text;            // Text (a C string), Selector (its name)
  std::vector<Id> list;        // List (an NSArray, a menu's items)

  static Value object(Id id);
  static Value number(long long n);
  static Value floating(double d);
  static Value string(std::string s);
  Id id() const { return kind == Object ? static_cast<Id>(const_cast<void*>(ptr)) : nullptr; }
  bool operator==(const Value&) const = default;
};

struct Call {
  Id receiver = nullptr;
  std::string cls;  // the receiver's class ("NSStatusBar"; a class method's receiver is its class)
  bool to_class = false;
  std::string selector;  // without + or -
  std::vector<Value> args;
};

using Script = std::function<Value(const Call&)>;

// Forgets every class, object, call, script and queued task; the AppKit constants are made anew.
void reset();

// Calls recorded since the last reset, all or those of one selector (optionally to one receiver).
std::vector<Call> calls(const std::string& selector = "");
std::vector<Call> calls_to(Id receiver, const std::string& selector = "");

// Answers a selector with a script instead of the built-in behaviour.
void script(const std::string& selector, Script answer);

// Objects as the frameworks would hand them over.
Id make(const std::string& cls, std::map<std::string, Value> props = {});
Id singleton(const std::string& cls);  // sharedApplication, systemStatusBar, mainBundle, ...
Id string(const std::string& text);    // an NSString
std::string text(Id nsstring);
std::string class_name(Id object);
Value prop(Id object, const std::string& key);
void set_prop(Id object, const std::string& key, Value value);
// The pixels behind an NSBitmapImageRep's bitmapData.
std::vector<uint8_t> bytes(Id object);
// NSAppearance objects for the two names.
Id appearance(bool dark);

const char* selector_name(const std::string& selector);  // sel_registerName's answer

// Methods our own classes added (class_addMethod): the type encoding they were added with, and a call
// through the type the caller states, as AppKit would make it.
std::string method_types(Id object, const std::string& selector);
void* method_imp(Id object, const std::string& selector);
template <class R, class... A>
R invoke(Id object, const std::string& selector, A... args) {
  auto imp = reinterpret_cast<R (*)(Id, Sel, A...)>(method_imp(object, selector));
  return imp(object, reinterpret_cast<Sel>(const_cast<char*>(selector_name(selector))), args...);
}

// libdispatch's main queue, run here: what is queued runs in order; returns how many ran.
size_t drain();
size_t queued();
// What a dispatch signal source on the main queue sees when the process gets sig: its handler is queued.
void deliver_signal(int sig);
// The signals dispatch sources were made for.
std::vector<int> signal_sources();

// Blocks the way the frameworks make and call them (clang-compiled, tests/fakes/blocks_calls.c).
void call_bool_object(const Value& block, bool flag, Id object);
void call_object(const Value& block, Id object);
// A block of type void (^)(NSInteger) or void (^)(NSUInteger) that records what it is called with; release
// it with release_block.
Block long_block(std::function<void(long)> fn);
Block unsigned_long_block(std::function<void(unsigned long)> fn);
void release_block(Block block);

}  // namespace orvanta::testing::fake_objc
