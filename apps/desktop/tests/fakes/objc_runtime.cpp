// The recording Objective-C runtime and libdispatch (objc_runtime.h). x86_64 only: objc_msgSend is a
// trampoline in assembly, as the real one is.
#include "fakes/objc_runtime.h"

#include <Block.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>
#include <unordered_map>

#include "platform/macos/blocks.h"
#include "platform/macos/messages.h"

namespace objc = orvanta::platform::macos::objc;
using objc::Id;
using objc::Sel;
using orvanta::testing::fake_objc::Call;
using orvanta::testing::fake_objc::Value;

extern "C" {
// These are defined in blocks_calls.c, which clang compiles with block support. C linkage carries
// no parameter types, so a changed signature there must be changed here by hand.
void orvanta_fake_call_bool_object(void* block, orvanta_block_bool flag, void* object);
void orvanta_fake_call_object(void* block, void* object);
void* orvanta_fake_long_block(void (*fn)(void*, long), void* context);
void* orvanta_fake_unsigned_long_block(void (*fn)(void*, unsigned long), void* context);
void* orvanta_fake_block_copy(void* block);
}

namespace {

// How long -[NSApplication run] waits for work before it takes the test for stuck.
constexpr auto kRunLoopLimit = std::chrono::seconds(20);
// The size given when menuBarFontOfSize: is asked for 0 or less, which AppKit takes as a request
// for the default.
constexpr double kMenuBarFontSize = 14.0;

struct FakeClass;

struct MethodRecord {
  void* imp = nullptr;
  std::string types;  // empty for the table's own answers
};

// A class's address serves as its Id, so it must not move once handed out; the unique_ptr in
// State::classes keeps it in place. The method lookup tries added before instance_answers at each
// level of the hierarchy.
struct FakeClass {
  std::string name;
  FakeClass* super = nullptr;
  bool registered = true;
  bool made_at_run_time = false;                  // objc_allocateClassPair
  std::map<std::string, MethodRecord> added;      // class_addMethod
  std::map<std::string, void*> instance_answers;  // the table's "-" messages
  std::map<std::string, void*> class_answers;     // the table's "+" messages
};

// As with classes, the address is the Id. There is no reference counting: retain and release
// change nothing, and an object lives until reset(). The props hold init arguments and setter
// values alike, and bytes is the pixel buffer of a bitmap.
struct FakeObject {
  FakeClass* isa = nullptr;
  std::map<std::string, Value> props;
  std::vector<uint8_t> bytes;
  std::map<const void*, Id> associated;
};

// NSStatusBarButton is an NSButton, which is an NSControl, an NSView, an NSResponder.
const std::map<std::string, std::string>& superclasses() {
  // Lists just the classes whose parent is something other than NSObject, the parent class_named()
  // falls back to. A class missing here does not find the answers installed on its real parent.
  static const std::map<std::string, std::string> map = {
      {"NSStatusBarButton", "NSButton"},
      {"NSButton", "NSControl"},
      {"NSControl", "NSView"},
      {"NSView", "NSResponder"},
      {"NSWindow", "NSResponder"},
      {"NSApplication", "NSResponder"},
      {"WKWebView", "NSView"},
      {"NSBitmapImageRep", "NSImageRep"},
      {"UNMutableNotificationContent", "UNNotificationContent"},
  };
  return map;
}

// A signal source. No real signal is listened for: deliver_signal() queues the handler, and just
// for sources that have been resumed.
struct Source {
  int signal = 0;
  void* context = nullptr;
  void (*handler)(void*) = nullptr;
  bool resumed = false;
};

// The mutex is recursive because helpers such as get() and class_named() lock it again through the
// functions they call. The main queue has a lock of its own, and no function here holds both at
// once, so there is no lock order to keep.
struct State {
  std::recursive_mutex mutex;
  std::map<std::string, std::unique_ptr<FakeClass>> classes;
  // Lets as_class() recognise a class by its address without reading through an unknown pointer.
  std::unordered_map<const void*, FakeClass*> class_ids;
  std::unordered_map<const void*, std::unique_ptr<FakeObject>> objects;
  std::map<std::string, Id> singletons;
  // The nodes of a set do not move as it grows, so the text pointers handed out as selectors stay
  // valid. reset() leaves the set alone, as the agent's code may keep selectors across tests.
  std::set<std::string> selectors;
  std::vector<Call> calls;
  std::map<std::string, orvanta::testing::fake_objc::Script> scripts;
  std::vector<void*> blocks;                // our copies of the blocks passed in, released at reset
  std::vector<std::shared_ptr<void>> held;  // what the test's own blocks call, freed at reset
  std::vector<std::unique_ptr<Source>> sources;
  // Both flags are needed to leave run_loop(): AppKit's stop: takes effect only once another event
  // has been handled.
  bool stopped = false;
  bool posted = false;

  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<std::pair<void*, void (*)(void*)>> queue;
};

State& state() {
  static State* s = new State();  // never destroyed: detached threads may still send at exit
  return *s;
}

// Equal names give the same pointer, so a selector can be compared by address and also read as C
// text.
const char* intern(const std::string& name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.selectors.insert(name).first->c_str();
}

// Finds the class or makes it together with its ancestors. The first request for NSStatusBarButton
// also makes NSButton, NSControl, NSView, NSResponder and NSObject. It does not fail on an unknown
// name, unlike objc_getClass().
FakeClass* class_named(const std::string& name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.classes.find(name);
  if (it != s.classes.end()) return it->second.get();
  auto cls = std::make_unique<FakeClass>();
  cls->name = name;
  // NSObject keeps a null parent, which ends both this recursion and the walks up the hierarchy.
  if (name != "NSObject") {
    auto sup = superclasses().find(name);
    cls->super = class_named(sup != superclasses().end() ? sup->second : "NSObject");
  }
  FakeClass* raw = cls.get();
  s.class_ids[raw] = raw;
  s.classes[name] = std::move(cls);
  return raw;
}

// The class must not be null, since receive() and the lookup read isa without a check. Moving the
// unique_ptr into the map leaves the object's address, and so its Id, unchanged.
Id new_object(FakeClass* cls, std::map<std::string, Value> props = {}) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto object = std::make_unique<FakeObject>();
  object->isa = cls;
  object->props = std::move(props);
  Id id = reinterpret_cast<Id>(object.get());
  s.objects[id] = std::move(object);
  return id;
}

// Answers null for nil, for a class and for an unknown pointer. The result stays usable until
// reset() frees the objects.
FakeObject* object_of(Id id) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.objects.find(id);
  return it == s.objects.end() ? nullptr : it->second.get();
}

FakeClass* as_class(Id id) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.class_ids.find(id);
  return it == s.class_ids.end() ? nullptr : it->second;
}

// Aborts instead of throwing: the lookup is called from the assembly trampoline, which carries no
// unwind information for an exception to pass through.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fake objc: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// --- Values ---------------------------------------------------------------------------------------------

template <class T>
Value to_value(T v) {
  // The branch is chosen at compile time from the exact parameter type. Id, Sel, Block and const
  // char* are pointers too, so they have to be tested before the general pointer branch. A null of
  // any pointer type is recorded as None.
  Value out;
  if constexpr (std::is_same_v<T, Id>) {
    out.kind = v ? Value::Object : Value::None;
    out.ptr = v;
  } else if constexpr (std::is_same_v<T, Sel>) {
    out.kind = v ? Value::Selector : Value::None;
    out.ptr = v;
    if (v) out.text = reinterpret_cast<const char*>(v);
  } else if constexpr (std::is_same_v<T, objc::Block>) {
    out.kind = v ? Value::BlockRef : Value::None;
    if (v) {
      // A block may still live on the sender's stack, while the test calls it after the sender has
      // returned. The copy moves it to the heap, and reset() releases it.
      void* copy = orvanta_fake_block_copy(v);
      State& s = state();
      std::lock_guard lock(s.mutex);
      s.blocks.push_back(copy);
      out.ptr = copy;
    }
  } else if constexpr (std::is_same_v<T, const char*>) {
    out.kind = v ? Value::Text : Value::None;
    // The text is copied, since the sender's buffer may be gone when the test reads the record.
    if (v) out.text = v;
  } else if constexpr (std::is_pointer_v<T>) {
    out.kind = v ? Value::Pointer : Value::None;
    // Just the address is kept. What it points to can be relied on during the call, not when the
    // test looks at the record later.
    out.ptr = v;
  } else if constexpr (std::is_integral_v<T>) {
    out.kind = Value::Integer;
    out.integer = static_cast<long long>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out.kind = Value::Real;
    out.real = v;
  } else if constexpr (std::is_same_v<T, objc::Point>) {
    out.kind = Value::Struct;
    out.fields = {v.x, v.y};
  } else if constexpr (std::is_same_v<T, objc::Size>) {
    out.kind = Value::Struct;
    out.fields = {v.width, v.height};
  } else if constexpr (std::is_same_v<T, objc::Rect>) {
    out.kind = Value::Struct;
    out.fields = {v.origin.x, v.origin.y, v.size.width, v.size.height};
  } else {
    // The condition depends on T, so it fails only when this branch is instantiated and not
    // whenever the template is parsed.
    static_assert(sizeof(T) == 0, "the fake cannot record this type");
  }
  return out;
}

template <class R>
R from_value(const Value& v) {
  // The reverse of to_value(). A number of the wrong kind gives 0 rather than an error:
  // Value::number(24) as the answer of a method returning double arrives as 0, so a script must
  // use Value::floating(24) there.
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_pointer_v<R>) {
    // The text of a Value is not looked at here, so a script that answers an NSString must pass an
    // object made with string(), not Value::string().
    return static_cast<R>(const_cast<void*>(v.ptr));
  } else if constexpr (std::is_integral_v<R>) {
    return static_cast<R>(v.kind == Value::Integer ? v.integer : 0);
  } else if constexpr (std::is_floating_point_v<R>) {
    return static_cast<R>(v.kind == Value::Real ? v.real : 0);
  } else if constexpr (std::is_same_v<R, objc::Size>) {
    // Structs are matched by their number of fields, in the order to_value() wrote them; any other
    // number gives a zero struct.
    return v.fields.size() == 2 ? objc::Size{v.fields[0], v.fields[1]} : objc::Size{};
  } else if constexpr (std::is_same_v<R, objc::Point>) {
    return v.fields.size() == 2 ? objc::Point{v.fields[0], v.fields[1]} : objc::Point{};
  } else if constexpr (std::is_same_v<R, objc::Rect>) {
    return v.fields.size() == 4 ? objc::Rect{{v.fields[0], v.fields[1]}, {v.fields[2], v.fields[3]}}
                                : objc::Rect{};
  } else {
    static_assert(sizeof(R) == 0, "the fake cannot answer this type");
  }
}

// Changes the first letter alone, and just A to Z: "ActivationPolicy" becomes "activationPolicy".
// Empty text stays empty.
std::string lower_first(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Splits "initWithTitle:action:keyEquivalent:" into "initWithTitle", "action" and "keyEquivalent".
// Text after the last colon is dropped, so a selector without arguments, such as "init", gives an
// empty list.
std::vector<std::string> selector_parts(const std::string& selector) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : selector) {
    if (c == ':') {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  return parts;
}

// --- Behaviour ------------------------------------------------------------------------------------------

Value get(Id id, const std::string& key) {
  // Returns a copy, which stays good after the lock is released. An unknown object and a missing
  // key look the same: both give an empty Value.
  State& s = state();
  std::lock_guard lock(s.mutex);
  FakeObject* o = object_of(id);
  if (!o) return {};
  auto it = o->props.find(key);
  return it == o->props.end() ? Value{} : it->second;
}

void put(Id id, const std::string& key, Value v) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // A nil or unknown receiver is passed over in silence.
  if (FakeObject* o = object_of(id)) o->props[key] = std::move(v);
}

void append(Id id, const std::string& key, Id item) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  FakeObject* o = object_of(id);
  if (!o) return;
  // The first item creates the list. Items are stored as bare Ids and count on the objects living
  // until reset().
  Value& list = o->props[key];
  list.kind = Value::List;
  list.list.push_back(item);
}

// One object per class until reset(), so that what is set on sharedApplication in one call is
// still there in the next. The test reaches the same object through singleton().
Id the_singleton(const std::string& cls) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.singletons.find(cls);
  if (it != s.singletons.end()) return it->second;
  Id id = new_object(class_named(cls));
  s.singletons[cls] = id;
  return id;
}

// Gives empty text for nil and for an object that is not a string.
std::string text_of(Id id) {
  Value v = get(id, "text");
  return v.kind == Value::Text ? v.text : std::string();
}

Id make_string(const std::string& text) {
  return new_object(class_named("NSString"), {{"text", Value::string(text)}});
}

// -[NSApplication run]: the main queue until -stop: and the event that makes it take effect.
void run_loop() {
  State& s = state();
  // The deadline is set once, so the 20 seconds cover the whole run and not each wait. Work that
  // is already queued still runs after it.
  auto deadline = std::chrono::steady_clock::now() + kRunLoopLimit;
  while (true) {
    std::pair<void*, void (*)(void*)> task{};
    {
      std::unique_lock lock(s.queue_mutex);
      if (!s.queue_cv.wait_until(lock, deadline, [&] { return !s.queue.empty(); }))
        fail("-[NSApplication run] was never stopped");
      task = s.queue.front();
      s.queue.pop_front();
    }
    // Runs with no lock held, as the work may send messages and queue more work.
    task.second(task.first);
    std::lock_guard lock(s.mutex);
    // The flags are looked at after a task and not while waiting, so a stop from outside the queue
    // needs one more task to be noticed. Clearing both lets the application run again.
    if (s.stopped && s.posted) {
      s.stopped = s.posted = false;
      return;
    }
  }
}

// The answer to a message no script has claimed. The order of the tests matters: the special cases
// must stand before the general setter and getter rules at the end, which would otherwise take
// "button" or "setActivationPolicy:" for a plain property. A message that nothing matches gives an
// empty Value, which reaches the sender as nil or zero.
Value builtin(const Call& c) {
  const std::string& sel = c.selector;
  FakeClass* receiver_class = c.to_class ? as_class(c.receiver) : nullptr;
  // An index past the arguments gives an empty Value instead of reading out of range.
  auto arg = [&](size_t i) { return i < c.args.size() ? c.args[i] : Value{}; };
  if (c.to_class) {
    // alloc makes the object, and init later fills in that same object and answers it, so the Id
    // does not change between the two.
    if (sel == "alloc" || sel == "new") return Value::object(new_object(receiver_class));
    for (const char* shared : {"sharedApplication", "systemStatusBar", "sharedWorkspace",
                               "currentNotificationCenter", "mainBundle"})
      if (sel == shared) return Value::object(the_singleton(c.cls));
    if (sel == "stringWithUTF8String:") return Value::object(make_string(arg(0).text));
    if (sel == "arrayWithObjects:count:") {
      Value list;
      list.kind = Value::List;
      // The C array belongs to the sender and the record holds just its address, so the items must
      // be copied out during the call.
      const Id* items = static_cast<const Id*>(arg(0).ptr);
      for (long long i = 0; i < arg(1).integer; ++i) list.list.push_back(items[i]);
      return Value::object(new_object(class_named("NSArray"), {{"objects", list}}));
    }
    if (sel == "URLWithString:")
      return Value::object(new_object(class_named("NSURL"), {{"absoluteString", arg(0)}}));
    if (sel == "requestWithURL:")
      return Value::object(new_object(class_named("NSURLRequest"), {{"URL", arg(0)}}));
    // A size of 0 gives 14 points, a size of 12 gives 12.
    if (sel == "menuBarFontOfSize:")
      return Value::object(
          new_object(class_named("NSFont"),
                     {{"pointSize", Value::floating(arg(0).real > 0 ? arg(0).real : kMenuBarFontSize)}}));
    if (sel == "monospacedDigitSystemFontOfSize:weight:")
      return Value::object(
          new_object(class_named("NSFont"),
                     {{"pointSize", arg(0)}, {"weight", arg(1)}, {"monospacedDigits", Value::number(1)}}));
    if (sel == "separatorItem")
      return Value::object(new_object(class_named("NSMenuItem"), {{"separator", Value::number(1)}}));
    if (sel == "nonPersistentDataStore")
      return Value::object(new_object(class_named("WKWebsiteDataStore"), {{"persistent", Value::number(0)}}));
    if (sel == "requestWithIdentifier:content:trigger:")
      return Value::object(new_object(class_named("UNNotificationRequest"),
                                      {{"identifier", arg(0)}, {"content", arg(1)}, {"trigger", arg(2)}}));
    if (sel ==
        "otherEventWithType:location:modifierFlags:timestamp:windowNumber:context:subtype:data1:data2:")
      return Value::object(new_object(class_named("NSEvent"), {{"type", arg(0)}}));
    return {};
  }
  Id self = c.receiver;
  if (sel == "init" || sel.starts_with("init")) {
    auto parts = selector_parts(sel);
    for (size_t i = 0; i < parts.size(); ++i) {
      // The first key is what follows "With", with a small first letter; the others are the
      // selector's own parts. So initWithTitle:action:keyEquivalent: stores title, action and
      // keyEquivalent, where the getters of those names find them.
      std::string key = i == 0 ? lower_first(parts[0].substr(parts[0].find("With") == std::string::npos
                                                                 ? parts[0].size()
                                                                 : parts[0].find("With") + 4))
                               : parts[i];
      put(self, key, arg(i));
    }
    return Value::object(self);
  }
  if (sel == "retain") return Value::object(self);
  if (sel == "UTF8String") {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The answer points into the object's own text, so it is good until that text is replaced or
    // reset() frees the object.
    FakeObject* o = object_of(self);
    if (!o || !o->props.count("text")) return {};
    Value v;
    v.kind = Value::Pointer;
    v.ptr = o->props["text"].text.c_str();
    return v;
  }
  // Anything that is not a string compares as empty text.
  if (sel == "isEqualToString:") return Value::number(text_of(self) == text_of(arg(0).id()) ? 1 : 0);
  if (sel == "statusItemWithLength:") {
    Id item = new_object(class_named("NSStatusItem"), {{"length", arg(0)}});
    append(self, "items", item);
    return Value::object(item);
  }
  if (sel == "button") {
    // The button is made when first asked for and kept, so settings made through one call are seen
    // by the next.
    Value button = get(self, "button");
    if (button.kind == Value::Object) return button;
    Id made = new_object(class_named("NSStatusBarButton"));
    put(self, "button", Value::object(made));
    return Value::object(made);
  }
  if (sel == "effectiveAppearance") {
    // Looks at the receiver's own appearance, then the application's, then falls back to light.
    // Setting effectiveAppearance on singleton("NSApplication") to appearance(true) therefore
    // turns dark whatever has no appearance of its own.
    Value own = get(self, "effectiveAppearance");
    if (own.kind == Value::Object) return own;
    Value app = get(the_singleton("NSApplication"), "effectiveAppearance");
    return app.kind == Value::Object ? app : Value::object(orvanta::testing::fake_objc::appearance(false));
  }
  if (sel == "bestMatchFromAppearancesWithNames:") {
    // The first candidate whose text equals the appearance's name wins; names are compared as text
    // and not by address. No match gives nil.
    Id name = get(self, "name").id();
    for (Id candidate : get(arg(0).id(), "objects").list)
      if (text_of(candidate) == text_of(name)) return Value::object(candidate);
    return {};
  }
  if (sel == "addItem:") {
    append(self, "items", arg(0).id());
    return {};
  }
  if (sel == "addRepresentation:") {
    append(self, "representations", arg(0).id());
    return {};
  }
  if (sel == "bitmapData") {
    State& s = state();
    std::lock_guard lock(s.mutex);
    FakeObject* o = object_of(self);
    if (!o) return {};
    // The buffer is made on first use from the sizes given to init: 72 bytes per row and 18 rows
    // make 1296 zero bytes. Later calls find it filled and answer the same address, so pixels
    // already written stay.
    if (o->bytes.empty())
      o->bytes.resize(static_cast<size_t>(o->props["bytesPerRow"].integer * o->props["pixelsHigh"].integer));
    Value v;
    v.kind = Value::Pointer;
    v.ptr = o->bytes.data();
    return v;
  }
  // These three note the window's state and then fall through to the end, where no general rule
  // applies to them. Afterwards isVisible reads 1 or 0.
  if (sel == "makeKeyAndOrderFront:") put(self, "visible", Value::number(1));
  if (sel == "orderOut:") put(self, "visible", Value::number(0));
  if (sel == "deminiaturize:") put(self, "miniaturized", Value::number(0));
  if (sel == "run") {
    run_loop();
    return {};
  }
  // Just raises a flag. run_loop() sees it once the task in hand has returned, as stop: does not
  // break off the work that sent it.
  if (sel == "stop:" || sel == "postEvent:atStart:") {
    State& s = state();
    std::lock_guard lock(s.mutex);
    (sel == "stop:" ? s.stopped : s.posted) = true;
    return {};
  }
  // Stands before the setter rule because setActivationPolicy: has to answer YES, while a plain
  // setter answers nothing.
  if (sel == "openURL:" || sel == "setActivationPolicy:") {
    if (sel == "setActivationPolicy:") put(self, "activationPolicy", arg(0));
    return Value::number(1);
  }
  if (sel == "addObserver:forKeyPath:options:context:") {
    // The observer is noted and not called: changing a property here notifies nobody. A test that
    // wants the notification must call the observer's method itself, through method_imp().
    append(self, "observers", arg(0).id());
    return {};
  }
  // Setters keep their value, getters give it back ("isVisible" reads "visible").
  if (sel.starts_with("set") && sel.size() > 4 && sel.back() == ':' && sel.find(':') == sel.size() - 1) {
    // Cuts off "set" and the colon: of the 9 characters in "setTitle:" the 5 from position 3 are
    // kept, and "Title" becomes the key "title".
    put(self, lower_first(sel.substr(3, sel.size() - 4)), arg(0));
    return {};
  }
  if (sel.find(':') == std::string::npos) {
    // The exact name is tried before the form without "is". Messages without arguments that have
    // no rule of their own, such as release, also end here and answer nothing.
    Value v = get(self, sel);
    if (v.kind == Value::None && sel.starts_with("is") && sel.size() > 2)
      v = get(self, lower_first(sel.substr(2)));
    return v;
  }
  return {};
}

Value receive(Call call) {
  State& s = state();
  // The script is copied under the lock and called without it, so it may send messages or install
  // another script. A script takes the place of builtin(): a scripted setter does not store its
  // value unless the script does so.
  orvanta::testing::fake_objc::Script script;
  {
    std::lock_guard lock(s.mutex);
    if (FakeClass* cls = as_class(call.receiver)) {
      call.cls = cls->name;
      call.to_class = true;
    } else if (FakeObject* o = object_of(call.receiver)) {
      call.cls = o->isa->name;
    }
    // Recorded before it is answered, so messages sent by a script come after the one that caused
    // them.
    s.calls.push_back(call);
    auto it = s.scripts.find(call.selector);
    if (it != s.scripts.end()) script = it->second;
  }
  return script ? script(call) : builtin(call);
}

// Every message of the table arrives at a function of exactly its type.
template <class R, class... A>
R answer(Id self, Sel sel, A... args) {
  // The trampoline jumps here with the sender's registers intact, so R and A must be the types the
  // sender used; otherwise arguments are read from the wrong registers.
  Call call;
  call.receiver = self;
  call.selector = reinterpret_cast<const char*>(sel);
  // A braced list is evaluated from left to right, so the arguments are recorded in the selector's
  // order.
  call.args = {to_value<A>(args)...};
  return from_value<R>(receive(std::move(call)));
}

template <class R, class... A>
void install(const char* cls, const char* selector, R (*)(A...)) {
  // The unnamed function pointer is null and serves just to deduce R and A. The first character of
  // the selector text, "+" or "-", picks the map and is cut from the name. Making the class here
  // is also what lets objc_getClass() find the framework's classes.
  FakeClass* c = class_named(cls);
  void* imp = reinterpret_cast<void*>(&answer<R, A...>);
  std::string name = selector + 1;
  if (selector[0] == '+')
    c->class_answers[name] = imp;
  else
    c->instance_answers[name] = imp;
}

// Each row of the message table becomes one install() call, its signature carried by the type of a
// null function pointer.
void install_table() {
#define ORVANTA_FAKE_INSTALL(name, cls, selector, R, ...) \
  install(cls, selector, static_cast<R (*)(__VA_ARGS__)>(nullptr));
  using namespace orvanta::platform::macos::msg;
  ORVANTA_OBJC_MESSAGES(ORVANTA_FAKE_INSTALL)
#undef ORVANTA_FAKE_INSTALL
}

void make_constants();

void ensure_ready() {
  static std::once_flag once;
  // Nothing called in here may come back to ensure_ready(), since entering call_once again from
  // its own function would hang. That is why make_constants() uses make_string() and not string().
  std::call_once(once, [] {
    install_table();
    make_constants();
  });
}

}  // namespace

// --- The runtime's and libdispatch's C functions -------------------------------------------------------

extern "C" {

// Null until make_constants() runs. reset() frees these strings and makes new ones, so a copy of
// the pointer does not outlast a test.
Id NSAppearanceNameAqua = nullptr;
Id NSAppearanceNameDarkAqua = nullptr;
Id NSDeviceRGBColorSpace = nullptr;
// A const at namespace scope is local to its file in C++; the extern declaration before it makes
// the symbol visible to the linker.
extern const double NSFontWeightRegular;
const double NSFontWeightRegular = 0.0;

// Just the address of the queue counts: it is compared with the queue argument to recognise the
// main queue.
struct FakeQueue {
  int tag;
};
FakeQueue _dispatch_main_q{1};
extern const int _dispatch_source_type_signal;
const int _dispatch_source_type_signal = 0;

// Called by the trampolines with the receiver and the selector; answers the method to jump to.
void* orvanta_fake_objc_lookup(Id self, Sel sel);
void orvanta_fake_objc_nil();
void orvanta_fake_objc_nil_stret();

// Does not create anything: an unknown name gives nil, and so does a class that has been allocated
// and not yet registered.
Id objc_getClass(const char* name) {
  ensure_ready();
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.classes.find(name);
  if (it == s.classes.end() || !it->second->registered) return nullptr;
  return reinterpret_cast<Id>(it->second.get());
}

// Touches just the selector table, so it needs no ensure_ready().
Sel sel_registerName(const char* name) {
  return reinterpret_cast<Sel>(const_cast<char*>(intern(name)));
}

// Answers nil when the name is taken, by a framework class or by an earlier pair. class_named()
// first gives the class its usual parent, which is replaced at once. The class stays hidden from
// objc_getClass() until it is registered.
Id objc_allocateClassPair(Id super, const char* name, size_t) {
  ensure_ready();
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.classes.count(name)) return nullptr;
  FakeClass* cls = class_named(name);
  cls->super = as_class(super);
  cls->registered = false;
  cls->made_at_run_time = true;
  return reinterpret_cast<Id>(cls);
}

void objc_registerClassPair(Id cls) {
  if (FakeClass* c = as_class(cls)) c->registered = true;
}

objc::Bool class_addMethod(Id cls, Sel sel, objc::Imp imp, const char* types) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  FakeClass* c = as_class(cls);
  std::string name = reinterpret_cast<const char*>(sel);
  // A second method with the same selector on the same class is refused, as in the real runtime.
  // Overriding a method of a superclass is allowed, because just this class's own map is checked.
  if (!c || c->added.count(name)) return objc::kNo;
  c->added[name] = MethodRecord{reinterpret_cast<void*>(imp), types};
  return objc::kYes;
}

// The association policy is ignored and the value is not retained; it lives until reset() like
// every other object.
void objc_setAssociatedObject(Id object, const void* key, Id value, uintptr_t) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (FakeObject* o = object_of(object)) o->associated[key] = value;
}

Id objc_getAssociatedObject(Id object, const void* key) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  FakeObject* o = object_of(object);
  if (!o) return nullptr;
  auto it = o->associated.find(key);
  return it == o->associated.end() ? nullptr : it->second;
}

// Finds the function for a message, nearest class first. Methods added at run time are answered
// directly, so they run as the agent wrote them and do not pass through receive(): they leave no
// entry in calls() and cannot be scripted. A selector found nowhere aborts the test with its name,
// so a new message in the agent's code needs a row in the table.
void* orvanta_fake_objc_lookup(Id self, Sel sel) {
  if (!self) return reinterpret_cast<void*>(&orvanta_fake_objc_nil);
  std::string name = reinterpret_cast<const char*>(sel);
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (FakeClass* cls = as_class(self)) {
    for (FakeClass* k = cls; k; k = k->super) {
      auto it = k->class_answers.find(name);
      if (it != k->class_answers.end()) return it->second;
    }
    fail("no class method +[" + cls->name + " " + name + "]");
  }
  FakeObject* o = object_of(self);
  if (!o) fail("message " + name + " to something that is not an object");
  for (FakeClass* k = o->isa; k; k = k->super) {
    auto added = k->added.find(name);
    if (added != k->added.end()) return added->second.imp;
    auto it = k->instance_answers.find(name);
    if (it != k->instance_answers.end()) return it->second;
  }
  fail("no method -[" + o->isa->name + " " + name + "]");
}

// Just queues the work; it runs when run_loop() or drain() takes it, on the thread that called
// them.
void dispatch_async_f(void* queue, void* context, void (*work)(void*)) {
  if (queue != &_dispatch_main_q) fail("dispatch_async_f to a queue other than the main queue");
  State& s = state();
  {
    std::lock_guard lock(s.queue_mutex);
    s.queue.emplace_back(context, work);
  }
  s.queue_cv.notify_all();
}

void* dispatch_source_create(const void* type, uintptr_t handle, uintptr_t, void* queue) {
  // Anything but a signal source on the main queue is refused with null. Otherwise the answer is
  // the Source itself, owned by the state and valid until reset().
  if (type != &_dispatch_source_type_signal || queue != &_dispatch_main_q) return nullptr;
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.sources.push_back(std::make_unique<Source>());
  s.sources.back()->signal = static_cast<int>(handle);
  return s.sources.back().get();
}

void dispatch_set_context(void* object, void* context) {
  // Like the two functions below, this casts without a check, so it takes just what
  // dispatch_source_create() returned.
  static_cast<Source*>(object)->context = context;
}

void dispatch_source_set_event_handler_f(void* source, void (*handler)(void*)) {
  static_cast<Source*>(source)->handler = handler;
}

void dispatch_resume(void* object) {
  // From here on deliver_signal() uses the source, so its context and handler must be set before
  // this.
  static_cast<Source*>(object)->resumed = true;
}

}  // extern "C"

// objc_msgSend: saves the argument registers, asks orvanta_fake_objc_lookup for the method, restores them
// and jumps, so the method sees the call exactly as the sender made it (stack arguments included).
// objc_msgSend_stret takes the receiver and selector one register later (the result's address comes
// first); objc_msgSend_fpret differs from objc_msgSend only for a nil receiver of long double.
#define ORVANTA_TRAMPOLINE(name, shuffle) \
  ".globl " name                          \
  "\n"                                    \
  ".type " name ",@function\n" name       \
  ":\n"                                   \
  "  endbr64\n"                           \
  "  push %rbp\n"                         \
  "  mov %rsp, %rbp\n"                    \
  "  sub $176, %rsp\n"                    \
  "  mov %rdi, 0(%rsp)\n"                 \
  "  mov %rsi, 8(%rsp)\n"                 \
  "  mov %rdx, 16(%rsp)\n"                \
  "  mov %rcx, 24(%rsp)\n"                \
  "  mov %r8, 32(%rsp)\n"                 \
  "  mov %r9, 40(%rsp)\n"                 \
  "  movdqu %xmm0, 48(%rsp)\n"            \
  "  movdqu %xmm1, 64(%rsp)\n"            \
  "  movdqu %xmm2, 80(%rsp)\n"            \
  "  movdqu %xmm3, 96(%rsp)\n"            \
  "  movdqu %xmm4, 112(%rsp)\n"           \
  "  movdqu %xmm5, 128(%rsp)\n"           \
  "  movdqu %xmm6, 144(%rsp)\n"           \
  "  movdqu %xmm7, 160(%rsp)\n" shuffle   \
  "  call orvanta_fake_objc_lookup@PLT\n" \
  "  mov %rax, %r11\n"                    \
  "  mov 0(%rsp), %rdi\n"                 \
  "  mov 8(%rsp), %rsi\n"                 \
  "  mov 16(%rsp), %rdx\n"                \
  "  mov 24(%rsp), %rcx\n"                \
  "  mov 32(%rsp), %r8\n"                 \
  "  mov 40(%rsp), %r9\n"                 \
  "  movdqu 48(%rsp), %xmm0\n"            \
  "  movdqu 64(%rsp), %xmm1\n"            \
  "  movdqu 80(%rsp), %xmm2\n"            \
  "  movdqu 96(%rsp), %xmm3\n"            \
  "  movdqu 112(%rsp), %xmm4\n"           \
  "  movdqu 128(%rsp), %xmm5\n"           \
  "  movdqu 144(%rsp), %xmm6\n"           \
  "  movdqu 160(%rsp), %xmm7\n"           \
  "  leave\n"                             \
  "  jmp *%r11\n"                         \
  ".size " name ", .-" name "\n"

// The frame of 176 bytes holds six integer registers of 8 bytes and eight vector registers of 16
// (48 + 128). Being a multiple of 16, it keeps the stack aligned for the call. The target waits in
// r11, which carries no argument, while the others are restored. The stret shuffle concerns the
// lookup alone, as the saved originals are put back before the jump; it must read rsi before
// overwriting it.
__asm__(".text\n" ORVANTA_TRAMPOLINE("objc_msgSend", "") ORVANTA_TRAMPOLINE("objc_msgSend_fpret", "")
            ORVANTA_TRAMPOLINE("objc_msgSend_stret", "  mov %rsi, %rdi\n  mov %rdx, %rsi\n")
        // A nil receiver: every return register zero; for a struct in memory, its address as the ABI wants.
        ".globl orvanta_fake_objc_nil\n"
        ".type orvanta_fake_objc_nil,@function\n"
        "orvanta_fake_objc_nil:\n"
        "  endbr64\n"
        "  xor %eax, %eax\n"
        "  xor %edx, %edx\n"
        "  pxor %xmm0, %xmm0\n"
        "  pxor %xmm1, %xmm1\n"
        "  ret\n"
        ".globl orvanta_fake_objc_nil_stret\n"
        ".type orvanta_fake_objc_nil_stret,@function\n"
        "orvanta_fake_objc_nil_stret:\n"
        "  endbr64\n"
        "  mov %rdi, %rax\n"
        "  ret\n");

// --- The test's side ------------------------------------------------------------------------------------

namespace orvanta::testing::fake_objc {

Value Value::object(Id id) {
  Value v;
  // Nil becomes None, so a property set to nil reads like one that was not set.
  v.kind = id ? Object : None;
  v.ptr = id;
  return v;
}

Value Value::number(long long n) {
  Value v;
  v.kind = Integer;
  v.integer = n;
  return v;
}

Value Value::floating(double d) {
  Value v;
  v.kind = Real;
  v.real = d;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind = Text;
  // This is plain text inside a Value and not an NSString object; wrap the result of string() in
  // object() for that.
  v.text = std::move(s);
  return v;
}

}  // namespace orvanta::testing::fake_objc

namespace {

// Each text is the constant's own name, which is what the appearance matching compares. Runs at
// start-up and again in every reset().
void make_constants() {
  NSAppearanceNameAqua = make_string("NSAppearanceNameAqua");
  NSAppearanceNameDarkAqua = make_string("NSAppearanceNameDarkAqua");
  NSDeviceRGBColorSpace = make_string("NSDeviceRGBColorSpace");
}

}  // namespace

namespace orvanta::testing::fake_objc {

// Brings the runtime back to its first state between tests; no other thread may be sending
// messages meanwhile. Ids, recorded blocks and sources from before are invalid afterwards, while
// selectors and the table's answers survive.
void reset() {
  ensure_ready();
  State& s = state();
  {
    std::lock_guard lock(s.queue_mutex);
    s.queue.clear();
  }
  std::lock_guard lock(s.mutex);
  // Classes our code made go; the framework's stay, with only their own answers.
  for (auto it = s.classes.begin(); it != s.classes.end();) {
    FakeClass* cls = it->second.get();
    if (cls->made_at_run_time) {
      // The address must leave class_ids before the class is freed, or a later object placed at
      // the same address would be taken for a class.
      s.class_ids.erase(cls);
      it = s.classes.erase(it);
    } else {
      cls->added.clear();
      cls->registered = true;
      ++it;
    }
  }
  s.objects.clear();
  s.singletons.clear();
  s.calls.clear();
  s.scripts.clear();
  for (void* block : s.blocks) _Block_release(block);
  s.blocks.clear();
  s.held.clear();
  s.sources.clear();
  s.stopped = s.posted = false;
  // Comes last, because the old constants were freed with the other objects.
  make_constants();
}

// Returns copies in the order received; an empty selector gives them all. The Ids and blocks
// inside are good until reset().
std::vector<Call> calls(const std::string& selector) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<Call> out;
  for (const auto& c : s.calls)
    if (selector.empty() || c.selector == selector) out.push_back(c);
  return out;
}

std::vector<Call> calls_to(Id receiver, const std::string& selector) {
  std::vector<Call> out;
  for (auto& c : calls(selector))
    if (c.receiver == receiver) out.push_back(c);
  return out;
}

void script(const std::string& selector, Script answer) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Scripts go by selector alone, whatever the receiver's class, and a later one replaces the
  // earlier. An empty function brings back the built-in answer.
  s.scripts[selector] = std::move(answer);
}

Id make(const std::string& cls, std::map<std::string, Value> props) {
  ensure_ready();
  // Makes the class too if it is not there yet, after which objc_getClass() finds it.
  return new_object(class_named(cls), std::move(props));
}

Id singleton(const std::string& cls) {
  ensure_ready();
  return the_singleton(cls);
}

Id string(const std::string& text) {
  ensure_ready();
  return make_string(text);
}

std::string text(Id nsstring) {
  return text_of(nsstring);
}

std::string class_name(Id object) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // A class answers its own name, an object that of its class, and anything else gives empty text.
  if (FakeClass* cls = as_class(object)) return cls->name;
  FakeObject* o = object_of(object);
  return o ? o->isa->name : std::string();
}

Value prop(Id object, const std::string& key) {
  return get(object, key);
}

void set_prop(Id object, const std::string& key, Value value) {
  put(object, key, std::move(value));
}

std::vector<uint8_t> bytes(Id object) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  FakeObject* o = object_of(object);
  // A copy of the pixels as they are now, empty if the bitmap's data was not asked for yet.
  return o ? o->bytes : std::vector<uint8_t>{};
}

Id appearance(bool dark) {
  return make("NSAppearance",
              {{"name", Value::object(dark ? NSAppearanceNameDarkAqua : NSAppearanceNameAqua)}});
}

const char* selector_name(const std::string& selector) {
  // Gives the same pointer as sel_registerName(), so it can be passed where a method expects its
  // selector.
  return intern(selector);
}

// Searches just the methods added through class_addMethod, not the table's answers, and aborts if
// there is none. The reference is good until reset() clears the classes.
static const MethodRecord& added_method(Id object, const std::string& selector) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  FakeObject* o = object_of(object);
  if (!o) fail("method " + selector + " of something that is not an object");
  for (FakeClass* k = o->isa; k; k = k->super) {
    auto it = k->added.find(selector);
    if (it != k->added.end()) return it->second;
  }
  fail("no added method " + selector + " on " + o->isa->name);
}

std::string method_types(Id object, const std::string& selector) {
  return added_method(object, selector).types;
}

void* method_imp(Id object, const std::string& selector) {
  // The caller must cast this to the method's real type. A call through it goes straight to the
  // agent's function, as when a framework calls back.
  return added_method(object, selector).imp;
}

// Runs what is queued, including work queued meanwhile, and answers how many tasks ran. Unlike
// run_loop() it does not wait and ignores the stop flags. The check for an empty queue comes
// before each task, so 9,999 tasks are the most that can pass; the 10,000th ends in the failure
// below.
size_t drain() {
  State& s = state();
  size_t ran = 0;
  // Bounded: work that keeps queueing more work is a fault of its own.
  for (; ran < 10'000; ++ran) {
    std::pair<void*, void (*)(void*)> task{};
    {
      std::lock_guard lock(s.queue_mutex);
      if (s.queue.empty()) return ran;
      task = s.queue.front();
      s.queue.pop_front();
    }
    // Called without the lock, as the task may queue more work, which takes the same non-recursive
    // mutex.
    task.second(task.first);
  }
  fail("the main queue never emptied");
}

size_t queued() {
  State& s = state();
  std::lock_guard lock(s.queue_mutex);
  return s.queue.size();
}

void deliver_signal(int sig) {
  State& s = state();
  std::vector<Source*> matching;
  {
    std::lock_guard lock(s.mutex);
    for (auto& source : s.sources)
      if (source->signal == sig && source->resumed) matching.push_back(source.get());
  }
  // The handler is queued and not called, so it runs at the next drain() or in run_loop(). A
  // signal without a resumed source does nothing.
  for (Source* source : matching) dispatch_async_f(&_dispatch_main_q, source->context, source->handler);
}

// One entry per resumed source in order of creation, so a signal with two sources appears twice.
std::vector<int> signal_sources() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<int> out;
  for (auto& source : s.sources)
    if (source->resumed) out.push_back(source->signal);
  return out;
}

void call_bool_object(const Value& block, bool flag, Id object) {
  // Plays the framework's part in calling back a block the agent passed in. The Value must come
  // from a recorded call made since the last reset(), which releases the copy.
  orvanta_fake_call_bool_object(const_cast<void*>(block.ptr), flag ? 1 : 0, object);
}

void call_object(const Value& block, Id object) {
  orvanta_fake_call_object(const_cast<void*>(block.ptr), object);
}

// The function stays until the next reset; the block must not be called after it.
template <class F>
F* hold(F fn) {
  // The shared_ptr<void> in held remembers how to destroy an F, so functions of different types
  // can share one list. Callers get a bare pointer that owns nothing.
  auto held = std::make_shared<F>(std::move(fn));
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.held.push_back(held);
  return held.get();
}

Block long_block(std::function<void(long)> fn) {
  // The block captures a plain function and a context pointer, which C can express; the lambda
  // turns the context back into the std::function. The caller owns the returned block and gives it
  // up with release_block().
  auto* held = hold(std::move(fn));
  return static_cast<Block>(orvanta_fake_long_block(
      [](void* context, long value) { (*static_cast<std::function<void(long)>*>(context))(value); }, held));
}

Block unsigned_long_block(std::function<void(unsigned long)> fn) {
  auto* held = hold(std::move(fn));
  return static_cast<Block>(orvanta_fake_unsigned_long_block(
      [](void* context, unsigned long value) {
        (*static_cast<std::function<void(unsigned long)>*>(context))(value);
      },
      held));
}

void release_block(Block block) {
  // Meant for the blocks made by long_block() and unsigned_long_block(). Recorded arguments are
  // released by reset(), so releasing one here as well would free it twice.
  _Block_release(block);
}

}  // namespace orvanta::testing::fake_objc

namespace {
// Ready before anyone looks up a constant (the AppKit names are objects of this runtime).
[[maybe_unused]] const bool kReady = (ensure_ready(), true);
}  // namespace
