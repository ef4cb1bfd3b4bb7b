# The Linux machine services: their pieces with logic as tables, and the built agent against private system
# and session buses (python3-dbusmock's logind template and small session mocks) and a real PulseAudio server.
if(NOT APPLE)
  add_executable(orvanta_linux_tests
    tests/linux/units_test.cpp tests/linux/services_test.cpp tests/linux/agent_test.cpp
    tests/linux/session.cpp tests/fake_backend.cpp)
  target_compile_options(orvanta_linux_tests PRIVATE ${ORVANTA_WARNINGS})
  target_include_directories(orvanta_linux_tests PRIVATE tests)
  target_link_libraries(orvanta_linux_tests PRIVATE orvanta_core orvanta_pulse_volume GTest::gtest GTest::gtest_main)
  add_dependencies(orvanta_linux_tests orvanta-desktop orvanta-volume)
  target_compile_definitions(orvanta_linux_tests PRIVATE ORVANTA_DESKTOP_BIN="$<TARGET_FILE:orvanta-desktop>"
                                                         ORVANTA_VOLUME_BIN="$<TARGET_FILE:orvanta-volume>")
  # The process tests start private buses, python3-dbusmock services, PulseAudio and the agent. Debian's GLib
  # is not built with ThreadSanitizer, which therefore cannot see GLib's own synchronisation.
  gtest_discover_tests(orvanta_linux_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ENVIRONMENT
                       "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tests/linux/tsan.supp")
endif()
