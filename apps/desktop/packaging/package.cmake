# Install rules and the Debian package (cpack -G DEB): the agent, the modules it opens (the settings window)
# and the orvanta CLI, a launcher, the hicolor icons and the autostart entry the agent writes. The helper
# daemon is a macOS program: on Linux lid-closed mode needs no root, so it is not installed.
if(APPLE)
  return()
endif()

set(orvanta_pkg_dir "${CMAKE_CURRENT_LIST_DIR}")
set(orvanta_pkg_build "${CMAKE_BINARY_DIR}/packaging")
set(orvanta_pkg_name "orvanta-desktop")
# The agent finds the CLI (cli/orvanta), its volume program and its modules (modules/) beside itself, so all
# live in one private directory and the commands on PATH are links into it.
set(orvanta_pkg_libdir "lib/${orvanta_pkg_name}")
set(orvanta_pkg_datadir "share/${orvanta_pkg_name}")

install(TARGETS orvanta-desktop RUNTIME DESTINATION "${orvanta_pkg_libdir}")
# The agent finds them in modules/ beside itself: a directory of their own, since CPack adds ldconfig calls
# for a shared object directly in a directory under /usr/lib. Loaded, not run: not executable, as Debian
# wants of shared objects.
if(ORVANTA_SHELL_MODULES)
  install(TARGETS ${ORVANTA_SHELL_MODULES} LIBRARY DESTINATION "${orvanta_pkg_libdir}/modules"
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
install(TARGETS orvanta-cli RUNTIME DESTINATION "${orvanta_pkg_libdir}/cli")
if(TARGET orvanta-volume)
  install(TARGETS orvanta-volume RUNTIME DESTINATION "${orvanta_pkg_libdir}")
endif()
file(MAKE_DIRECTORY "${orvanta_pkg_build}/bin")
file(CREATE_LINK "../${orvanta_pkg_libdir}/orvanta-desktop" "${orvanta_pkg_build}/bin/orvanta-desktop" SYMBOLIC)
file(CREATE_LINK "../${orvanta_pkg_libdir}/cli/orvanta" "${orvanta_pkg_build}/bin/orvanta" SYMBOLIC)
install(FILES "${orvanta_pkg_build}/bin/orvanta-desktop" "${orvanta_pkg_build}/bin/orvanta" DESTINATION bin)

install(FILES "${orvanta_pkg_dir}/com.orvanta.desktop.desktop" DESTINATION share/applications)
set(orvanta_icons "${PROJECT_SOURCE_DIR}/apps/desktop/icons")
foreach(pair IN ITEMS "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 icon_file)
  list(GET pair 1 icon_size)
  install(FILES "${orvanta_icons}/${icon_file}" DESTINATION "share/icons/hicolor/${icon_size}/apps"
          RENAME "${orvanta_pkg_name}.png")
endforeach()

# The entry "Start Orvanta on login" writes to ~/.config/autostart, made for the prefix installed to.
set(orvanta_autostart "${orvanta_pkg_build}/autostart/com.orvanta.desktop.desktop")
install(CODE "
  set(ORVANTA_AUTOSTART_EXEC \"\${CMAKE_INSTALL_PREFIX}/${orvanta_pkg_libdir}/orvanta-desktop\")
  configure_file(\"${orvanta_pkg_dir}/autostart.desktop.in\" \"${orvanta_autostart}\" @ONLY NEWLINE_STYLE UNIX)")
install(FILES "${orvanta_autostart}" DESTINATION "${orvanta_pkg_datadir}")

# Manual pages for both commands on PATH, gzipped as Debian installs them.
set(orvanta_man_pages "")
foreach(page IN ITEMS orvanta-desktop.1 orvanta.1)
  set(gz "${orvanta_pkg_build}/man/${page}.gz")
  add_custom_command(
    OUTPUT "${gz}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${orvanta_pkg_build}/man"
    COMMAND gzip -9nc "${orvanta_pkg_dir}/man/${page}" > "${gz}"
    DEPENDS "${orvanta_pkg_dir}/man/${page}"
    COMMENT "Compressing the manual page ${page}")
  list(APPEND orvanta_man_pages "${gz}")
endforeach()
add_custom_target(orvanta-man-pages ALL DEPENDS ${orvanta_man_pages})
install(FILES ${orvanta_man_pages} DESTINATION share/man/man1)

# Debian wants a copyright file and a compressed changelog in the package's doc directory.
set(orvanta_changelog "${orvanta_pkg_build}/changelog.gz")
add_custom_command(
  OUTPUT "${orvanta_changelog}"
  COMMAND gzip -9nc "${orvanta_pkg_dir}/changelog" > "${orvanta_changelog}"
  DEPENDS "${orvanta_pkg_dir}/changelog"
  COMMENT "Compressing the package changelog")
add_custom_target(orvanta-package-docs ALL DEPENDS "${orvanta_changelog}")
install(FILES "${orvanta_pkg_dir}/copyright" "${orvanta_changelog}" DESTINATION "share/doc/${orvanta_pkg_name}")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${orvanta_pkg_name}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Orvanta")
set(CPACK_PACKAGE_CONTACT "Orvanta <${ORVANTA_SUPPORT_EMAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Orvanta desktop agent")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://orvanta.example")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# xdg-open shows the settings page in a browser when the agent runs without a desktop.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
# The synopsis is the summary above; this is the extended description, one paragraph.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Links this computer to its owner's Orvanta web dashboard: from the dashboard\n"
    "the owner can lock it, put it to sleep, keep it awake for a while, play or\n"
    "pause media, change the volume and show a notification on it. The agent\n"
    "lives in the panel's status area and keeps its settings in one window.")
include(CPack)
