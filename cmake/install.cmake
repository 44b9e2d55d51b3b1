# Install rules and the Debian package.
#
#   cmake -S . -B build-pkg -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-pkg --target quillbrix adapter-sim quillbrix-man
#   cmake --install build-pkg            # or: cd build-pkg && cpack -G DEB
#
# With the prefix /usr the configuration, the logrotate snippet and the
# maintainer scripts use /etc; with any other prefix, PREFIX/etc. The unit and
# the scripts are configured at configure time with these directories, so
# the package is built for the prefix the tree was configured with.
include(GNUInstallDirs)

set(QB_PKG_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(QB_GEN_DIR ${PROJECT_BINARY_DIR}/packaging)
set(QB_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/quillbrix)
set(QB_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes (relative to the prefix, or absolute)")

set(BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
configure_file(${QB_PKG_DIR}/quillbrix.service ${QB_GEN_DIR}/quillbrix.service @ONLY)
configure_file(${QB_PKG_DIR}/quillbrix.logrotate ${QB_GEN_DIR}/logrotate/quillbrix @ONLY)
foreach(script postinst prerm postrm)
  configure_file(${QB_PKG_DIR}/debian/${script} ${QB_GEN_DIR}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE ${QB_GEN_DIR}/debian/conffiles
     "${SYSCONFDIR}/quillbrix/quillbrix-config.txt\n${SYSCONFDIR}/logrotate.d/quillbrix\n")

# Debian ships manual pages compressed (-n: no time stamp, so the package
# builds the same twice).
find_program(QB_GZIP gzip)
if(NOT QB_GZIP)
  message(FATAL_ERROR "gzip is needed for the manual page")
endif()
add_custom_command(
  OUTPUT ${QB_GEN_DIR}/quillbrix.8.gz
  COMMAND ${QB_GZIP} -9 -n -c ${QB_PKG_DIR}/quillbrix.8 > ${QB_GEN_DIR}/quillbrix.8.gz
  DEPENDS ${QB_PKG_DIR}/quillbrix.8
  VERBATIM)
add_custom_target(quillbrix-man ALL DEPENDS ${QB_GEN_DIR}/quillbrix.8.gz)

install(TARGETS quillbrix adapter-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/quillbrix-config.txt
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quillbrix)
install(FILES ${QB_GEN_DIR}/quillbrix.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${QB_GEN_DIR}/quillbrix.service DESTINATION ${QB_SYSTEMD_UNITDIR})
install(FILES ${QB_GEN_DIR}/logrotate/quillbrix DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d)
# The udev rule is an example: it has to be given the adapter's own USB IDs
# and serial number before it goes to /etc/udev/rules.d.
install(FILES
          ${QB_PKG_DIR}/99-quillbrix.rules
          ${PROJECT_SOURCE_DIR}/examples/sample-bus.txt
          ${PROJECT_SOURCE_DIR}/examples/home-automation.yaml
        DESTINATION ${QB_DOC_DIR}/examples)
install(PROGRAMS
          ${PROJECT_SOURCE_DIR}/examples/read-values.sh
          ${PROJECT_SOURCE_DIR}/examples/send-order.sh
        DESTINATION ${QB_DOC_DIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${QB_DOC_DIR})

# The Debian package: cpack -G DEB in the build tree.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillbrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "1-Wire bus adapter daemon writing sensor values into text files")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_CONTACT "quillbrix maintainers <root@localhost>")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "quillbrix drives a 1-Wire bus adapter on a USB serial port, polls the
DS18S20 and DS18B20 sensors, pulse-counter and multi-sensor boards and the
adapter's S0 pulse inputs, and writes one value file per device for other
programs to read; mailbox files let them switch outputs and send EEPROM
commands. With a systemd unit, a logrotate snippet, an example udev rule and
the adapter simulator adapter-sim.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the service user; ps and killall for the single-instance check.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps, psmisc")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QB_GEN_DIR}/debian/conffiles
    ${QB_GEN_DIR}/debian/postinst
    ${QB_GEN_DIR}/debian/prerm
    ${QB_GEN_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
