#pragma once
// Objective-C blocks for the completion handlers the frameworks take and call. The blocks themselves are made
// and called in blocks.c, which clang compiles with -fblocks (on Linux against libBlocksRuntime), so their
// layout is the compiler's own. Each block made here carries a C function and a context pointer; the C++
// side below turns a std::function into that pair.
#if defined(__x86_64__)
typedef signed char orvanta_block_bool;  // BOOL on x86_64
#elif defined(__cplusplus)
typedef bool orvanta_block_bool;  // BOOL on arm64
#else
typedef _Bool orvanta_block_bool;
#endif

#ifdef __cplusplus
extern "C" {
#endif

// void (^)(BOOL, id): requestAuthorizationWithOptions:completionHandler:.
void* orvanta_block_bool_object(void (*fn)(void* context, orvanta_block_bool flag, void* object),
                                void* context);
// void (^)(id): getNotificationSettingsWithCompletionHandler:, addNotificationRequest:withCompletionHandler:.
void* orvanta_block_object(void (*fn)(void* context, void* object), void* context);
// Gives up this side's reference to a block made above.
void orvanta_block_release(void* block);

// Calls a block the framework handed us: void (^)(NSInteger) (WebKit's decision handlers) and
// void (^)(NSUInteger) (the notification center's presentation options).
void orvanta_block_call_long(void* block, long value);
void orvanta_block_call_unsigned_long(void* block, unsigned long value);

#ifdef __cplusplus
}

#include <functional>
#include <memory>
#include <utility>

#include "platform/macos/objc.h"

namespace orvanta::platform::macos::blocks {

// A block the framework calls once; the function goes with that call. Pass it, then release it: the
// framework keeps its own copy.
inline objc::Block bool_object(std::function<void(bool flag, objc::Id object)> fn) {
  auto* held = new std::function<void(bool, objc::Id)>(std::move(fn));
  return static_cast<objc::Block>(orvanta_block_bool_object(
      [](void* context, orvanta_block_bool flag, void* object) {
        std::unique_ptr<std::function<void(bool, objc::Id)>> f(
            static_cast<std::function<void(bool, objc::Id)>*>(context));
        (*f)(flag != 0, static_cast<objc::Id>(object));
      },
      held));
}

inline objc::Block object(std::function<void(objc::Id object)> fn) {
  auto* held = new std::function<void(objc::Id)>(std::move(fn));
  return static_cast<objc::Block>(orvanta_block_object(
      [](void* context, void* object) {
        std::unique_ptr<std::function<void(objc::Id)>> f(
            static_cast<std::function<void(objc::Id)>*>(context));
        (*f)(static_cast<objc::Id>(object));
      },
      held));
}

inline void release(objc::Block block) {
  orvanta_block_release(block);
}

inline void call(objc::Block block, long value) {
  orvanta_block_call_long(block, value);
}
inline void call(objc::Block block, unsigned long value) {
  orvanta_block_call_unsigned_long(block, value);
}

}  // namespace orvanta::platform::macos::blocks
#endif
