# SPDX-License-Identifier: GPL-3.0-or-later
# SPDX-FileCopyrightText: The Tarvik developers

# `cpack -G DEB` in the build folder makes a Debian package of what the install
# rules put in place: the program, its desktop entry, icon, AppStream metadata
# and manual page. The libraries it needs come from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Tarvik developers")
set(CPACK_PACKAGE_CONTACT "The Tarvik developers <maintainers@tarvik.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial-port terminal for testing and debugging devices")
set(CPACK_PACKAGE_DESCRIPTION "Tarvik talks to a device on a serial line: a UART port or a USB serial \
adapter. Pick a port and its line settings and the port opens at once; received bytes show as text \
with (0D)-style escapes or as hexadecimal pairs, and text to send uses the same notation for any byte.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The captions are Chinese: without a CJK font they show as boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-arphic-uming)
include(CPack)
