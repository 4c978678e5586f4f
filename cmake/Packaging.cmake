# Debian package of the three programs: `cmake --build build --target deb`
# leaves build/tonvale_<version>_<arch>.deb (TONVALE_DEB_FILE).
#
# The package owns the programs in /usr/lib/tonvale (root's: no store account
# can change what another one runs) and the desktop files; its maintainer
# scripts make /var/lib/tonvale, the state folder every desktop user shares.
#
# Every install rule carries the component "tonvale" and CPack installs only
# that component, so nothing else the build makes (tests, benchmarks, the demo
# platform) can end up in the package.

set(TONVALE_DEB_MAINTAINER "Malvero Tonvale Team <tonvale@malvero.invalid>" CACHE STRING
  "Maintainer line of the Debian package")
set(_pkg ${CMAKE_SOURCE_DIR}/packaging/linux)

install(TARGETS Tonvale Tonvale_Launcher Update tonvale-update-service
  RUNTIME DESTINATION lib/tonvale COMPONENT tonvale)
install(FILES ${_pkg}/tonvale.png
  DESTINATION share/icons/hicolor/256x256/apps COMPONENT tonvale)
install(FILES ${_pkg}/tonvale.desktop
  DESTINATION share/applications COMPONENT tonvale)
install(FILES ${_pkg}/tonvale-autostart.desktop
  DESTINATION /etc/xdg/autostart RENAME tonvale.desktop COMPONENT tonvale)
install(FILES ${_pkg}/tonvale.service
  DESTINATION lib/systemd/user COMPONENT tonvale)
# Updates of a package install: the players ask, root installs. The service
# (a program of its own, installed with the others above) and the key it
# verifies with are root's, beside the programs; the key can be replaced by
# root in /etc/tonvale/update-key.pem.
install(FILES ${_pkg}/update-key.pem
  DESTINATION lib/tonvale COMPONENT tonvale)
install(FILES ${_pkg}/tonvale-update.path ${_pkg}/tonvale-update.service
  DESTINATION lib/systemd/system COMPONENT tonvale)

# Debian wants a copyright file and a compressed changelog in every package;
# gzip -n keeps the package reproducible (no name or time stamp inside).
configure_file(${_pkg}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  RESULT_VARIABLE _gzip_result)
if(NOT _gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of the package changelog failed: ${_gzip_result}")
endif()
install(FILES ${_pkg}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DESTINATION share/doc/tonvale COMPONENT tonvale)

# cpack would otherwise build everything (tests included) before packing; the
# deb target below depends on exactly the programs instead.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tonvale)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Malvero)
set(CPACK_PACKAGE_CONTACT "${TONVALE_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};tonvale;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "background music player for store PCs")
set(CPACK_PACKAGE_DESCRIPTION
"Tonvale plays the background music a store's cloud platform schedules for
it: it downloads the music of its play tasks, plays them at their times and
reports what it played. A watchdog starts the player with the desktop session
and restarts it when it stops.

The programs run from /usr/lib/tonvale; /var/lib/tonvale holds their
settings, music, logs and play reports, shared by the desktop users in the
group users; that state survives upgrades and removal and is deleted only
when the package is purged. New versions the platform offers are installed
by a root service, only when their signed manifest checks out.")

set(CPACK_DEBIAN_PACKAGE_NAME tonvale)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TONVALE_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the linked shared libraries; the font is a
# run-time data dependency (the Chinese texts) that no library link shows;
# the update service downloads with curl (its signature check links
# libcrypto, which the library dependencies name).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wqy-microhei, curl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${_pkg}/postinst ${_pkg}/prerm ${_pkg}/postrm ${_pkg}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

execute_process(COMMAND dpkg --print-architecture
  OUTPUT_VARIABLE TONVALE_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
set(TONVALE_DEB_FILE
  ${CMAKE_BINARY_DIR}/${CPACK_DEBIAN_PACKAGE_NAME}_${PROJECT_VERSION}_${TONVALE_DEB_ARCH}.deb)

# Rebuilt only when a program or a packaging file changes, so that tests
# depending on the package do not repack on every build.
file(GLOB _pkg_files CONFIGURE_DEPENDS ${_pkg}/*)
add_custom_command(OUTPUT ${TONVALE_DEB_FILE}
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB -C $<CONFIG> --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  DEPENDS Tonvale Tonvale_Launcher Update tonvale-update-service
    $<TARGET_FILE:Tonvale> $<TARGET_FILE:Tonvale_Launcher> $<TARGET_FILE:Update>
    $<TARGET_FILE:tonvale-update-service>
    ${_pkg_files} ${CMAKE_SOURCE_DIR}/cmake/Packaging.cmake
  COMMENT "Packing ${TONVALE_DEB_FILE}"
  VERBATIM)
add_custom_target(deb DEPENDS ${TONVALE_DEB_FILE})
