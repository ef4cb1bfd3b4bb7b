/*
 * Wraps dlopen, dlsym and dlclose in a handle with a single owner. Moving a DynLib empties the
 * source, so the library is closed once, and pointers obtained from symbol must not be used after
 * that.
 */
#include "sys/dynlib.h"

#include <dlfcn.h>

#include <utility>

namespace orvanta::platform {
namespace {
std::string last_dl_error(const std::string& fallback) {
  const char* e = dlerror();
  return e ? std::string(e) : fallback;
}
}  // namespace

std::expected<DynLib, std::string> DynLib::open(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return std::unexpected(last_dl_error("cannot open " + path));
  return DynLib(h);
}

DynLib::DynLib(DynLib&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynLib& DynLib::operator=(DynLib&& other) noexcept {
  if (this != &other) {
    if (handle_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynLib::~DynLib() {
  if (handle_) dlclose(handle_);
}

std::expected<void*, std::string> DynLib::symbol(const char* name) const {
  // Clears an error left by an earlier call, so the text read after a null result belongs to this
  // lookup.
  dlerror();
  void* p = dlsym(handle_, name);
  if (!p) return std::unexpected(last_dl_error(std::string("symbol not found: ") + name));
  return p;
}

}  // namespace orvanta::platform
