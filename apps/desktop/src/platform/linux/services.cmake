# The Linux machine services: GDBus (GIO) for every session and system service; the volume through a small
# program of its own, the one that links libpulse.
pkg_check_modules(ORVANTA_GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(ORVANTA_PULSE REQUIRED IMPORTED_TARGET libpulse)
add_library(orvanta_pulse_volume STATIC src/platform/linux/pulse/volume.cpp)
target_include_directories(orvanta_pulse_volume PUBLIC src)
target_compile_options(orvanta_pulse_volume PRIVATE ${ORVANTA_WARNINGS})
target_link_libraries(orvanta_pulse_volume PUBLIC PkgConfig::ORVANTA_PULSE)
add_executable(orvanta-volume src/platform/linux/pulse/main.cpp)
target_compile_options(orvanta-volume PRIVATE ${ORVANTA_WARNINGS})
target_link_libraries(orvanta-volume PRIVATE orvanta_pulse_volume)
set(LINUX_SOURCES
  src/platform/linux/appearance.cpp src/platform/linux/autostart.cpp src/platform/linux/bus.cpp
  src/platform/linux/facts.cpp src/platform/linux/hold.cpp src/platform/linux/logind.cpp
  src/platform/linux/loop.cpp src/platform/linux/mpris.cpp src/platform/linux/notifications.cpp
  src/platform/linux/opener.cpp src/platform/linux/privileged.cpp src/platform/linux/screensaver.cpp
  src/platform/linux/services.cpp src/platform/linux/volume.cpp)
set(LINUX_LIBRARIES PkgConfig::ORVANTA_GIO)
