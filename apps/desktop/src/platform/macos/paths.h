#pragma once
// The fixed absolute paths the agent relies on. Shipped programs use builtin(); tests build their own table.
// Nothing here is read from the environment.
#include <string>
#include <vector>

namespace orvanta::platform {

struct SystemPaths {
  std::string caffeinate = "/usr/bin/caffeinate";
  std::string pmset = "/usr/bin/pmset";
  std::string login_framework = "/System/Library/PrivateFrameworks/login.framework/login";
  std::string media_remote_framework = "/System/Library/PrivateFrameworks/MediaRemote.framework/MediaRemote";
  std::string iokit_framework = "/System/Library/Frameworks/IOKit.framework/IOKit";
  std::string application_services_framework =
      "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";
  std::string core_foundation_framework =
      "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";
  std::string service_management_framework =
      "/System/Library/Frameworks/ServiceManagement.framework/ServiceManagement";
  std::string objc_runtime = "/usr/lib/libobjc.A.dylib";
  std::string helper_socket = "/var/run/com.orvanta.helper/sock";
  std::string cli_shim = "/usr/local/bin/orvanta";
  // Opens a URL or folder with the user's default application; found through the search path.
#ifdef __APPLE__
  std::string opener = "open";
#else
  std::string opener = "xdg-open";
#endif

  // Arguments that make the opener reveal a file: selected in Finder, or its folder where no such option
  // exists.
  std::vector<std::string> reveal_args(const std::string& file) const {
#ifdef __APPLE__
    return {"-R", file};
#else
    auto slash = file.rfind('/');
    return {slash == std::string::npos ? std::string(".") : file.substr(0, slash == 0 ? 1 : slash)};
#endif
  }
};

inline const SystemPaths& builtin_system_paths() {
  static const SystemPaths paths{};
  return paths;
}

}  // namespace orvanta::platform
