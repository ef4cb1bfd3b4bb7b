# The macOS machine services: tools at fixed paths, frameworks and the Objective-C runtime looked up at run
# time. Compiled on every system.
set(MACOS_SOURCES
  src/platform/macos/helper_client.cpp src/platform/macos/objc.cpp src/platform/macos/services.cpp)
set(MACOS_LIBRARIES "")
