# The headless shell: an in-memory tray and the settings page in the browser. Nothing to link.
set(SHELL_SOURCES src/platform/headless/shell.cpp src/platform/headless/make_shell.cpp)
set(SHELL_LIBRARIES "")
set(SHELL_MODULES "")
