#pragma once
// The fixed absolute paths of the macOS tools and frameworks the agent uses. Shipped programs use the
// defaults; tests build their own table. Nothing here is read from the environment.
#include <string>

namespace orvanta::platform::macos {

struct Paths {
  std::string caffeinate = "/usr/bin/caffeinate";
  std::string pmset = "/usr/bin/pmset";
  std::string killall = "/usr/bin/killall";
  std::string osascript = "/usr/bin/osascript";
  std::string scutil = "/usr/sbin/scutil";
  std::string sw_vers = "/usr/bin/sw_vers";
  std::string open = "/usr/bin/open";
  std::string login_framework = "/System/Library/PrivateFrameworks/login.framework/login";
  std::string media_remote_framework = "/System/Library/PrivateFrameworks/MediaRemote.framework/MediaRemote";
  std::string application_services_framework =
      "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";
  std::string core_foundation_framework =
      "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";
  std::string service_management_framework =
      "/System/Library/Frameworks/ServiceManagement.framework/ServiceManagement";
  std::string foundation_framework = "/System/Library/Frameworks/Foundation.framework/Foundation";
  std::string appkit_framework = "/System/Library/Frameworks/AppKit.framework/AppKit";
  std::string webkit_framework = "/System/Library/Frameworks/WebKit.framework/WebKit";
  std::string user_notifications_framework =
      "/System/Library/Frameworks/UserNotifications.framework/UserNotifications";
  std::string objc_runtime = "/usr/lib/libobjc.A.dylib";
  std::string dispatch_library = "/usr/lib/system/libdispatch.dylib";
  std::string helper_socket = "/var/run/com.orvanta.helper/sock";
  std::string cli_shim = "/usr/local/bin/orvanta";
};

}  // namespace orvanta::platform::macos
