# Installation and the Debian package (CPack):
#   cmake --build build && (cd build && cpack -G DEB)
# The agent in /usr/bin, an XDG autostart entry for desktop sessions, a systemd user unit for headless
# use, and the manual page, copyright and changelog that a Debian package carries. The Windows
# installer is built with NSIS from packaging/windows/installer.nsi.
if(WIN32)
  return()
endif()

include(GNUInstallDirs)
set(_pkg ${PROJECT_SOURCE_DIR}/packaging/linux)
set(_pkg_name corvane-print-bridge)

install(TARGETS corvane-print-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Absolute places: these are read by the desktop session and by systemd, not relative to a prefix.
install(FILES ${_pkg}/corvane-print-bridge.desktop DESTINATION /etc/xdg/autostart)
install(FILES ${_pkg}/corvane-print-bridge.service DESTINATION /usr/lib/systemd/user)

# Debian wants the manual page and the changelog (changelog.gz: a package built from its own source,
# without a Debian revision) compressed with gzip -9n (no name, no time stamp).
set(_pkg_gen ${PROJECT_BINARY_DIR}/packaging)
set(_pkg_changelog ${_pkg_gen}/changelog)
file(WRITE ${_pkg_changelog}.in
"${_pkg_name} (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- Corvane Print Bridge maintainers <maintainers@corvane.invalid>  Wed, 16 Dec 2026 00:00:00 +0000
")
configure_file(${_pkg_changelog}.in ${_pkg_changelog} COPYONLY)
find_program(CORVANE_GZIP gzip)
if(CORVANE_GZIP)
  add_custom_command(OUTPUT ${_pkg_gen}/changelog.gz ${_pkg_gen}/corvane-print-bridge.1.gz
    COMMAND ${CORVANE_GZIP} -9nc ${_pkg_changelog} > ${_pkg_gen}/changelog.gz
    COMMAND ${CORVANE_GZIP} -9nc ${_pkg}/corvane-print-bridge.1 > ${_pkg_gen}/corvane-print-bridge.1.gz
    DEPENDS ${_pkg_changelog} ${_pkg}/corvane-print-bridge.1
    VERBATIM)
  add_custom_target(corvane_package_docs ALL
    DEPENDS ${_pkg_gen}/changelog.gz ${_pkg_gen}/corvane-print-bridge.1.gz)
  install(FILES ${_pkg_gen}/corvane-print-bridge.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${_pkg_gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_pkg_name})
endif()
install(FILES ${_pkg}/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_pkg_name})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${_pkg_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local print agent for label printers")
set(CPACK_PACKAGE_DESCRIPTION
"Lets a web application print raw label data (ZPL, EPL) on the printers of
this computer. The agent serves a JSON API and a dashboard page on 127.0.0.1
and hands raw jobs to CUPS. Desktop sessions start it at log-in; without a
desktop it runs as a systemd user service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Corvane Print Bridge maintainers <maintainers@corvane.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds libcups2, libcurl4 and libspng0; libcurl4's version is named here because 7.85
# brought the newest option the client sets. poppler-utils brings pdftoppm, the program that renders
# PDF documents for label printers (run, never linked).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), poppler-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Files in /etc are the administrator's: an upgrade keeps their changes (dpkg asks).
file(WRITE ${_pkg_gen}/conffiles "/etc/xdg/autostart/corvane-print-bridge.desktop\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_pkg_gen}/conffiles)
include(CPack)
