# Orvanta.app, laid out by the build (included by apps/desktop/CMakeLists.txt on a Mac, after the agent's
# target):
#   Contents/Info.plist                                    configured in this folder's CMakeLists.txt
#   Contents/MacOS/orvanta-desktop                         the agent, linked there
#   Contents/MacOS/orvanta-helper                          the helper daemon (BundleProgram of its plist)
#   Contents/Library/LaunchDaemons/com.orvanta.helper.plist  where SMAppService looks for it
#   Contents/Resources/cli/orvanta                         the command-line program the shim installs
#   Contents/Resources/icon.icns
# The settings page is compiled into the agent. CMake's MACOSX_BUNDLE names a bundle after its executable
# (orvanta-desktop.app, or an executable called Orvanta); the bundle and its executable have names of their
# own, so the layout is made here instead. scripts/macos/package signs, notarizes and packs it.
get_property(orvanta_info_plist GLOBAL PROPERTY ORVANTA_INFO_PLIST)
set(ORVANTA_APP_BUNDLE "${CMAKE_CURRENT_BINARY_DIR}/Orvanta.app" CACHE INTERNAL "The built Orvanta.app")
set(orvanta_contents "${ORVANTA_APP_BUNDLE}/Contents")
set_target_properties(orvanta-desktop PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${orvanta_contents}/MacOS")

set(orvanta_bundle_steps
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${orvanta_contents}/Resources/cli"
          "${orvanta_contents}/Library/LaunchDaemons"
  COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${orvanta_info_plist}" "${orvanta_contents}/Info.plist"
  COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.icns"
          "${orvanta_contents}/Resources/icon.icns"
  COMMAND "${CMAKE_COMMAND}" -E copy_if_different "$<TARGET_FILE:orvanta-cli>"
          "${orvanta_contents}/Resources/cli/orvanta")
if(TARGET orvanta-helper)
  list(APPEND orvanta_bundle_steps
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "$<TARGET_FILE:orvanta-helper>"
            "${orvanta_contents}/MacOS/orvanta-helper"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${CMAKE_CURRENT_SOURCE_DIR}/helper/com.orvanta.helper.plist"
            "${orvanta_contents}/Library/LaunchDaemons/com.orvanta.helper.plist")
endif()
add_custom_target(orvanta-app ALL ${orvanta_bundle_steps} COMMENT "Assembling Orvanta.app" VERBATIM)
add_dependencies(orvanta-app orvanta-desktop orvanta-cli)
if(TARGET orvanta-helper)
  add_dependencies(orvanta-app orvanta-helper)
endif()
