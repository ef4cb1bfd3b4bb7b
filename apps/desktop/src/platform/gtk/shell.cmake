# The Linux desktop shell: a StatusNotifierItem tray exported over GDBus with its menu over dbusmenu
# (libdbusmenu-glib), and the settings window (GTK 3 and WebKitGTK 4.1) in a module of its own,
# orvanta-settings-window.so, which the agent opens when the window is first shown: the agent links neither
# GTK nor WebKit. The headless shell is compiled in too: without a display or a session bus the agent runs
# headless (make_shell decides at start).
pkg_check_modules(DBUSMENU REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4)
# Without --export-dynamic, which plain gmodule-2.0 adds: the module needs nothing of the agent's symbols.
pkg_check_modules(GMODULE REQUIRED IMPORTED_TARGET gmodule-no-export-2.0)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
set(SHELL_SOURCES
  src/platform/headless/shell.cpp
  src/platform/gtk/appearance.cpp src/platform/gtk/make_shell.cpp src/platform/gtk/shell.cpp
  src/platform/gtk/status_item.cpp src/platform/gtk/tray.cpp src/platform/gtk/tray_menu.cpp
  src/platform/gtk/window_host.cpp)
# Imported targets: their headers are system headers, so their warnings are not ours.
set(SHELL_LIBRARIES PkgConfig::DBUSMENU PkgConfig::GMODULE)

# The settings window module, beside the agent in the build tree as in the package (lib/orvanta-desktop).
# It exports its one entry point and nothing else.
add_library(orvanta-settings-window MODULE
  src/platform/gtk/page_policy.cpp src/platform/gtk/settings_window.cpp
  src/platform/gtk/settings_window_module.cpp)
set_target_properties(orvanta-settings-window PROPERTIES
  PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(orvanta-settings-window PRIVATE src)
target_compile_options(orvanta-settings-window PRIVATE ${ORVANTA_WARNINGS})
target_link_libraries(orvanta-settings-window PRIVATE
  PkgConfig::GTK3 PkgConfig::WEBKITGTK PkgConfig::GMODULE nlohmann_json::nlohmann_json)
target_link_options(orvanta-settings-window PRIVATE -Wl,--no-undefined)
set(SHELL_MODULES orvanta-settings-window)
