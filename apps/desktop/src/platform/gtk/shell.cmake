# The Linux desktop shell: GTK 3, a StatusNotifierItem tray (libayatana-appindicator3) and a WebKitGTK 4.1
# settings window. The headless shell is compiled in too: without a display or a session bus the agent
# runs headless (make_shell decides at start).
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
set(SHELL_SOURCES
  src/platform/headless/shell.cpp
  src/platform/gtk/appearance.cpp src/platform/gtk/make_shell.cpp src/platform/gtk/settings_window.cpp
  src/platform/gtk/shell.cpp src/platform/gtk/tray.cpp)
# Imported targets: their headers are system headers, so their warnings are not ours.
set(SHELL_LIBRARIES PkgConfig::GTK3 PkgConfig::APPINDICATOR PkgConfig::WEBKITGTK)
