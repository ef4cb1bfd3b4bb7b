# The desktop shell's tests: unit tests of its pure parts, the built agent under Xvfb on private buses
# (test_gtk_shell.py), and the Debian package built and checked (check_package.sh). Its memory is measured by
# bench/desktop-memory, not here. Debian's Python modules belong to /usr/bin/python3, so it is called by its
# path.
set(gtk_tests "${CMAKE_CURRENT_SOURCE_DIR}/tests/gtk")
# The shell's decisions (origins, theme sources, item properties and signals, menu changes, icon names and
# tints, where the window module is) and the built window module's entry point.
add_executable(orvanta_gtk_tests tests/gtk/gtk_shell_unit_test.cpp src/platform/headless/shell.cpp
                                 src/platform/gtk/appearance.cpp src/platform/gtk/page_policy.cpp
                                 src/platform/gtk/status_item.cpp src/platform/gtk/tray.cpp
                                 src/platform/gtk/tray_menu.cpp src/platform/gtk/window_host.cpp)
target_compile_options(orvanta_gtk_tests PRIVATE ${ORVANTA_WARNINGS})
target_link_libraries(orvanta_gtk_tests PRIVATE orvanta_core ${SHELL_LIBRARIES} GTest::gtest GTest::gtest_main)
target_compile_definitions(orvanta_gtk_tests PRIVATE
  ORVANTA_WINDOW_MODULE_PATH="$<TARGET_FILE:orvanta-settings-window>")
add_dependencies(orvanta_gtk_tests orvanta-settings-window)
gtest_discover_tests(orvanta_gtk_tests DISCOVERY_TIMEOUT 60)
# Screenshots of the settings window, light and dark, for people to look at.
set(gtk_screenshots "${CMAKE_BINARY_DIR}/gtk-screenshots")
add_test(NAME gtk_shell COMMAND /usr/bin/python3 "${gtk_tests}/test_gtk_shell.py" $<TARGET_FILE:orvanta-desktop>
                                "${gtk_screenshots}")
# WebKit's processes take one core each while the page starts; the test runs alone so its timings hold.
set_tests_properties(gtk_shell PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE)
# A package is made of the normal build; a sanitized one is not shipped.
if(NOT ORVANTA_ASAN AND NOT ORVANTA_TSAN)
  add_test(NAME gtk_package COMMAND "${gtk_tests}/check_package.sh" "${CMAKE_BINARY_DIR}")
  set_tests_properties(gtk_package PROPERTIES TIMEOUT 300)
endif()
