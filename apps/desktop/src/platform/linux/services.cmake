# The Linux machine services: GDBus (GIO) for every session and system service, libpulse for the volume.
pkg_check_modules(ORVANTA_GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(ORVANTA_PULSE REQUIRED IMPORTED_TARGET libpulse)
set(LINUX_SOURCES
  src/platform/linux/appearance.cpp src/platform/linux/autostart.cpp src/platform/linux/bus.cpp
  src/platform/linux/facts.cpp src/platform/linux/hold.cpp src/platform/linux/logind.cpp
  src/platform/linux/loop.cpp src/platform/linux/mpris.cpp src/platform/linux/notifications.cpp
  src/platform/linux/opener.cpp src/platform/linux/privileged.cpp src/platform/linux/screensaver.cpp
  src/platform/linux/services.cpp src/platform/linux/volume.cpp)
set(LINUX_LIBRARIES PkgConfig::ORVANTA_GIO PkgConfig::ORVANTA_PULSE)
