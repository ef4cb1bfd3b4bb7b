#pragma once
// The Objective-C runtime's C functions, looked up at run time: how the agent reaches framework classes
// without Objective-C sources. Where the runtime is missing (Linux) the lookup fails and callers take their
// unavailable path.
#include <optional>
#include <string>

#include "sys/dynlib.h"

namespace orvanta::platform::macos::objc {

using Id = void*;
using Sel = void*;

struct Runtime {
  platform::DynLib lib;
  Id (*get_class)(const char*) = nullptr;
  Sel (*selector)(const char*) = nullptr;
  void* msg_send = nullptr;

  // objc_msgSend must be called through a pointer of the method's own type.
  template <class R, class... Args>
  R send(Id receiver, const char* name, Args... args) const {
    return reinterpret_cast<R (*)(Id, Sel, Args...)>(msg_send)(receiver, selector(name), args...);
  }
};

std::optional<Runtime> load(const std::string& path);

}  // namespace orvanta::platform::macos::objc
