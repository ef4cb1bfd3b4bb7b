/*
 * Opens the Objective-C runtime library and resolves the three functions that message sending
 * needs, all or nothing: a Runtime is returned with every pointer set, together with the library
 * they point into.
 */
#include "platform/macos/objc.h"

namespace orvanta::platform::macos::objc {

std::optional<Runtime> load(const std::string& path) {
  auto lib = platform::DynLib::open(path);
  if (!lib) return std::nullopt;
  auto get_class = lib->symbol("objc_getClass");
  auto selector = lib->symbol("sel_registerName");
  auto msg_send = lib->symbol("objc_msgSend");
  if (!get_class || !selector || !msg_send) return std::nullopt;
  Runtime rt{std::move(*lib)};
  rt.get_class = reinterpret_cast<Id (*)(const char*)>(*get_class);
  rt.selector = reinterpret_cast<Sel (*)(const char*)>(*selector);
  rt.msg_send = *msg_send;
  return rt;
}

}  // namespace orvanta::platform::macos::objc
