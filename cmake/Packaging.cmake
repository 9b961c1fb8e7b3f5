# SPDX-License-Identifier: GPL-3.0-or-later
# SPDX-FileCopyrightText: The Tarvik developers

# `cpack -G DEB` in the build folder makes a Debian package of what the install
# rules put in place: the program, its desktop entry, icon, AppStream metadata
# and manual page, and the copyright file and changelog Debian asks of every
# package. The libraries it needs come from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Tarvik developers")
# The team has no public address yet: the reserved .invalid domain (RFC 2606)
# reaches no one by mistake. The package names no homepage for the same reason.
set(CPACK_PACKAGE_CONTACT "The Tarvik developers <tarvik@tarvik.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial-port terminal for testing and debugging devices")
# Lines of at most 79 columns (80 in the control file, after its leading
# space); an empty line separates paragraphs.
set(CPACK_PACKAGE_DESCRIPTION [=[
Tarvik talks to a device on a serial line: a UART port of the computer or a
USB serial adapter. Pick a port, COM1 to COM8, and its line settings, and the
port opens at once; a lamp shows whether it is open and, if not, why.

Received bytes are counted and shown as text, with (0D)-style escapes for the
bytes outside printable ASCII, or as hexadecimal pairs. Text to send uses the
same notation for any byte and goes out on demand or periodically. An adapter
pulled out and plugged back in is opened again by itself, and a capture of any
length keeps memory flat.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The captions are Chinese: without a CJK font they show as boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-arphic-uming)
include(CPack)

# /usr/share/doc/tarvik: the copyright file in machine-readable (DEP-5) form,
# and the changelog made from CHANGELOG.md, compressed as Debian installs
# changelogs (-9; -n: no name or time inside, so the same text gives the same
# bytes). A CHANGELOG.md that would make no valid changelog stops the build.
include(GNUInstallDirs)
set(TARVIK_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog)
add_custom_command(OUTPUT ${TARVIK_CHANGELOG}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/doc
  COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/debian-changelog.sh ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          ${CPACK_PACKAGE_NAME} ${PROJECT_VERSION} ${CPACK_PACKAGE_CONTACT} ${TARVIK_CHANGELOG}
  COMMAND gzip -9nf ${TARVIK_CHANGELOG}
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/debian-changelog.sh
  COMMENT "Debian changelog from CHANGELOG.md" VERBATIM)
add_custom_target(tarvik_changelog ALL DEPENDS ${TARVIK_CHANGELOG}.gz)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/copyright ${TARVIK_CHANGELOG}.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
