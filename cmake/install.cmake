# Install rules and the Debian package.
#
#   cmake -S . -B build-pkg -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-pkg --target quillbrix adapter-sim quillbrix-rrd quillbrix-man
#   cmake --install build-pkg            # or: cd build-pkg && cpack -G DEB
#
# With the prefix /usr the configuration, the logrotate snippet and the
# maintainer scripts use /etc; with any other prefix, PREFIX/etc. The units and
# the scripts are configured at configure time with these directories, so
# the package is built for the prefix the tree was configured with. The
# recorder's state and runtime directories are systemd's, /var/lib and /run,
# whatever the prefix.
include(GNUInstallDirs)

set(QB_PKG_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(QB_GEN_DIR ${PROJECT_BINARY_DIR}/packaging)
set(QB_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/quillbrix)
set(QB_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes (relative to the prefix, or absolute)")

set(BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
set(DOCDIR ${CMAKE_INSTALL_PREFIX}/${QB_DOC_DIR})
configure_file(${QB_PKG_DIR}/quillbrix.service ${QB_GEN_DIR}/quillbrix.service @ONLY)
configure_file(${QB_PKG_DIR}/quillbrix-rrd.service ${QB_GEN_DIR}/quillbrix-rrd.service @ONLY)
# The recorder's configuration names the daemon's, which lives in SYSCONFDIR.
file(READ ${PROJECT_SOURCE_DIR}/examples/quillbrix-rrd.conf QB_RRD_CONF)
string(REPLACE "daemon_config = /etc/quillbrix/" "daemon_config = ${SYSCONFDIR}/quillbrix/" QB_RRD_CONF "${QB_RRD_CONF}")
file(WRITE ${QB_GEN_DIR}/quillbrix-rrd.conf "${QB_RRD_CONF}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/quillbrix-rrd.conf)
configure_file(${QB_PKG_DIR}/quillbrix.logrotate ${QB_GEN_DIR}/logrotate/quillbrix @ONLY)
foreach(script postinst prerm postrm)
  configure_file(${QB_PKG_DIR}/debian/${script} ${QB_GEN_DIR}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE ${QB_GEN_DIR}/debian/conffiles
     "${SYSCONFDIR}/quillbrix/quillbrix-config.txt\n${SYSCONFDIR}/logrotate.d/quillbrix\n"
     "${SYSCONFDIR}/quillbrix/quillbrix-rrd.conf\n")

# Debian ships manual pages compressed (-n: no time stamp, so the package
# builds the same twice). One target makes both pages.
find_program(QB_GZIP gzip)
if(NOT QB_GZIP)
  message(FATAL_ERROR "gzip is needed for the manual pages")
endif()
set(QB_MAN_PAGES quillbrix.8 quillbrix-rrd.8)
set(QB_MAN_GZ)
foreach(page ${QB_MAN_PAGES})
  add_custom_command(
    OUTPUT ${QB_GEN_DIR}/${page}.gz
    COMMAND ${QB_GZIP} -9 -n -c ${QB_PKG_DIR}/${page} > ${QB_GEN_DIR}/${page}.gz
    DEPENDS ${QB_PKG_DIR}/${page}
    VERBATIM)
  list(APPEND QB_MAN_GZ ${QB_GEN_DIR}/${page}.gz)
endforeach()
add_custom_target(quillbrix-man ALL DEPENDS ${QB_MAN_GZ})

install(TARGETS quillbrix adapter-sim quillbrix-rrd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/quillbrix-config.txt ${QB_GEN_DIR}/quillbrix-rrd.conf
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quillbrix)
install(FILES ${QB_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${QB_GEN_DIR}/quillbrix.service ${QB_GEN_DIR}/quillbrix-rrd.service
        DESTINATION ${QB_SYSTEMD_UNITDIR})
install(FILES ${QB_GEN_DIR}/logrotate/quillbrix DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d)
# The udev rule is an example: it has to be given the adapter's own USB IDs
# and serial number before it goes to /etc/udev/rules.d.
install(FILES
          ${QB_PKG_DIR}/99-quillbrix.rules
          ${PROJECT_SOURCE_DIR}/examples/sample-bus.txt
          ${PROJECT_SOURCE_DIR}/examples/home-automation.yaml
          ${PROJECT_SOURCE_DIR}/examples/quillbrix-rrd.conf
        DESTINATION ${QB_DOC_DIR}/examples)
install(PROGRAMS
          ${PROJECT_SOURCE_DIR}/examples/read-values.sh
          ${PROJECT_SOURCE_DIR}/examples/send-order.sh
        DESTINATION ${QB_DOC_DIR}/examples)
# The documents as they stand in the tree, so the README's links to
# docs/*.md and examples/ hold in the installed copy too.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${QB_DOC_DIR})
file(GLOB QB_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${QB_DOCS} DESTINATION ${QB_DOC_DIR}/docs)

# The Debian package: cpack -G DEB in the build tree.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillbrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "1-Wire bus adapter daemon writing sensor values into text files, and its recorder")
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
the adapter simulator adapter-sim.

Its recorder quillbrix-rrd keeps a history of every device's readings in
RRD files, draws graphs of them into a static web site and can forward
every reading to an MQTT broker with Home Assistant discovery; it has a
systemd unit of its own.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the service users; ps and killall for the single-instance
# check; the font the recorder's graphs are drawn in (librrd finds it through
# fontconfig, so no library names it). The libraries, librrd8 and with MQTT
# libmosquitto1, come from shlibdeps under the names of the release the
# package is built on.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps, psmisc, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
# A web server for the recorder's pages; rrdtool and mosquitto_sub to look
# at what it records and sends.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lighttpd | httpd, rrdtool, mosquitto-clients")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QB_GEN_DIR}/debian/conffiles
    ${QB_GEN_DIR}/debian/postinst
    ${QB_GEN_DIR}/debian/prerm
    ${QB_GEN_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
