#pragma once
// Run-time lookup of system frameworks and their symbols. Where a framework is absent (every Linux machine)
// the lookup fails with dlerror's text and callers take their documented failure path.
#include <expected>
#include <string>

namespace orvanta::platform {

class DynLib {
 public:
  static std::expected<DynLib, std::string> open(const std::string& path);
  DynLib(DynLib&& other) noexcept;
  DynLib& operator=(DynLib&& other) noexcept;
  ~DynLib();

  std::expected<void*, std::string> symbol(const char* name) const;

 private:
  explicit DynLib(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace orvanta::platform
