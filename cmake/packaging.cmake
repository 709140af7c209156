# SPDX-License-Identifier: MIT
# Debian packages, made with `cpack -G DEB` in a Release build configured
# with CMAKE_INSTALL_PREFIX=/usr (scripts/package.sh does both):
#
#   libostrel-os350-qt6-0.1   the library (named after its SONAME), with its
#                             symbols file; Multi-Arch: same
#   libostrel-os350-qt6-dev   headers, CMake package, pkg-config module, the
#                             example source and the documentation;
#                             Multi-Arch: same
#   os350-host                the reference host (Qt 6 builds only), its
#                             manual pages, the systemd unit
#                             os350-host@.service and an example
#                             configuration
#
# A Qt 5 build makes the first two with qt5 in their names; they install
# beside the Qt 6 ones without sharing a file. The host tool comes from the
# Qt 6 build only: one /usr/bin/os350-host per system.

set(OS350_RUNTIME_PACKAGE libostrel-os350-qt${OS350_QT_MAJOR}-${OS350_SOVERSION})
set(OS350_HOST_PACKAGE os350-host)
set(OS350_LIBRARY_SONAME lib${OS350_NAME}.so.${OS350_SOVERSION})
set(OS350_PACKAGE_MAINTAINER "ostrel_os350 contributors <ostrel-os350@lists.example.org>"
    CACHE STRING "Maintainer field of the Debian packages")
# The packages' own revision: the Debian version is UPSTREAM-REVISION, so the
# upstream changes (CHANGELOG.md) and the packaging's (changelog.Debian) are
# kept apart.
set(OS350_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages")
set(OS350_DEBIAN_VERSION ${PROJECT_VERSION}-${OS350_DEBIAN_REVISION})
# Where systemd looks for units that packages install (/lib/systemd/system
# on Debian 12), from systemd's pkg-config file when it is there.
set(OS350_SYSTEMD_UNIT_DIR /lib/systemd/system)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(os350_unit_dir systemd systemdsystemunitdir)
  if(os350_unit_dir)
    set(OS350_SYSTEMD_UNIT_DIR ${os350_unit_dir})
  endif()
endif()

# Each package carries the machine-readable copyright file, the upstream
# changes (CHANGELOG.md as changelog.gz) and its own (changelog.Debian.gz)
# in its documentation folder. The development and host packages carry the
# README and docs/ too; the host its manual pages, its systemd unit and an
# example configuration.
set(os350_doc_packages runtime ${OS350_RUNTIME_PACKAGE} development ${OS350_DEV_PACKAGE})
if(OS350_BUILD_HOST AND OS350_INSTALL_HOST)
  list(APPEND os350_doc_packages host ${OS350_HOST_PACKAGE})
endif()
find_program(OS350_GZIP gzip)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/debian)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${CMAKE_CURRENT_LIST_DIR}/debian/os350-host.1 ${CMAKE_CURRENT_LIST_DIR}/debian/os350-host.conf.5)
if(OS350_GZIP)
  # gzip -n: no name or time stamp, so the package is reproducible.
  execute_process(COMMAND ${OS350_GZIP} -9nc ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz)
endif()
file(GLOB os350_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
while(os350_doc_packages)
  list(POP_FRONT os350_doc_packages component package)
  set(os350_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${os350_docdir}
    COMPONENT ${component})
  if(NOT component STREQUAL "runtime")
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${os350_docdir}
      COMPONENT ${component})
    install(FILES ${os350_docs} DESTINATION ${os350_docdir}/docs COMPONENT ${component})
  endif()
  if(OS350_GZIP)
    set(OS350_CHANGELOG_SOURCE ${package})
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
      ${PROJECT_BINARY_DIR}/debian/${package}/changelog.Debian @ONLY)
    execute_process(
      COMMAND ${OS350_GZIP} -9nf ${PROJECT_BINARY_DIR}/debian/${package}/changelog.Debian)
    install(FILES ${PROJECT_BINARY_DIR}/debian/${package}/changelog.Debian.gz
      ${PROJECT_BINARY_DIR}/debian/changelog.gz DESTINATION ${os350_docdir}
      COMPONENT ${component})
  endif()
endwhile()
# The lintian tags accepted for each package, each with its reason
# (debian/COMPONENT/lintian-overrides.in).
set(os350_override_packages runtime ${OS350_RUNTIME_PACKAGE} development ${OS350_DEV_PACKAGE})
if(OS350_BUILD_HOST AND OS350_INSTALL_HOST)
  list(APPEND os350_override_packages host ${OS350_HOST_PACKAGE})
endif()
while(os350_override_packages)
  list(POP_FRONT os350_override_packages component package)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${component}/lintian-overrides.in
    ${PROJECT_BINARY_DIR}/debian/lintian-overrides/${package} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/debian/lintian-overrides/${package}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
endwhile()
# The library's symbols, with the version that brought each: programs built
# against it depend on the oldest library package that has what they use.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/runtime/symbols.in
  ${PROJECT_BINARY_DIR}/debian/runtime/symbols @ONLY)
if(OS350_BUILD_HOST AND OS350_INSTALL_HOST)
  if(OS350_GZIP)
    foreach(page os350-host.1 os350-host.conf.5)
      string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
      execute_process(COMMAND ${OS350_GZIP} -9nc ${CMAKE_CURRENT_LIST_DIR}/debian/${page}
        OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/${page}.gz)
      install(FILES ${PROJECT_BINARY_DIR}/debian/${page}.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT host)
    endforeach()
  endif()
  # One instance per line: os350-host@INSTANCE reads /etc/os350/INSTANCE.conf.
  # The example configuration is documentation (no instance uses it), so it
  # is not a conffile in /etc.
  install(FILES ${PROJECT_SOURCE_DIR}/examples/os350-host@.service
    DESTINATION ${OS350_SYSTEMD_UNIT_DIR} COMPONENT host)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/gateway.conf ${PROJECT_SOURCE_DIR}/examples/variables.csv
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${OS350_HOST_PACKAGE}/examples COMPONENT host)
endif()

set(CPACK_PACKAGE_NAME ostrel-os350)
set(CPACK_PACKAGE_VENDOR "the ostrel_os350 contributors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Empty: each package's description starts with its own synopsis (CPack
# would put the project's in front of every one).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Debian packages on Linux; elsewhere (a Windows build) an archive of the
# same installation.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
else()
  set(CPACK_GENERATOR ZIP)
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(OS350_BUILD_HOST AND OS350_INSTALL_HOST)
  list(APPEND CPACK_COMPONENTS_ALL host)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OS350_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${OS350_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Any later package of the same SONAME will do (the symbols file says the
# same, symbol by symbol).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${OS350_RUNTIME_PACKAGE})
# CPack has no setting for Multi-Arch: the field rides on the line of the
# section. The library and the development files install into the
# architecture's own folders (or share identical files), so several
# architectures install side by side.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs\nMulti-Arch: same")
# The loader cache is refreshed by the ldconfig trigger; the maintainer
# scripts given here replace the ones that would call ldconfig directly.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/runtime/triggers
  ${CMAKE_CURRENT_LIST_DIR}/debian/runtime/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/runtime/postrm
  ${PROJECT_BINARY_DIR}/debian/runtime/symbols)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "Modbus RTU driver library for OS350 PLCs (Qt ${OS350_QT_MAJOR})
A communication driver that an HMI or SCADA host loads into its process to
talk Modbus RTU to an OS350 PLC: the host owns the serial port and the
timing, the driver builds the request frames, checks the replies and keeps
the values in a register cache. This build uses Qt ${OS350_QT_MAJOR} Core.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${OS350_DEV_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel\nMulti-Arch: same")
if(OS350_QT_MAJOR EQUAL 5)
  set(os350_qt_dev qtbase5-dev)
else()
  set(os350_qt_dev qt6-base-dev)
endif()
# The headers match the library of the same build exactly.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${OS350_RUNTIME_PACKAGE} (= ${OS350_DEBIAN_VERSION}), ${os350_qt_dev}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "development files of the OS350 Modbus RTU driver (Qt ${OS350_QT_MAJOR})
Headers, the CMake package ${OS350_NAME}, the pkg-config module
${OS350_NAME}, an example host and the integrator's guide, for programs
that use the OS350 Modbus RTU driver library built for Qt ${OS350_QT_MAJOR}.")

set(CPACK_DEBIAN_HOST_PACKAGE_NAME ${OS350_HOST_PACKAGE})
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION utils)
# The host loads the library by its SONAME at run time, so the dependency
# is named here: any package of that SONAME from this version on.
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "${OS350_RUNTIME_PACKAGE} (>= ${PROJECT_VERSION})")
# The capture report (/usr/share/os350-host/capture-report.sh) reads captures
# with tshark.
set(CPACK_DEBIAN_HOST_PACKAGE_SUGGESTS "tshark")
set(CPACK_DEBIAN_HOST_DESCRIPTION
  "reference host and MQTT gateway for OS350 PLCs
Loads the OS350 Modbus RTU driver library, polls the variables of a CSV
file over a serial port, a TCP serial gateway or a built-in simulated PLC,
and prints what it sees, with a summary of the exchanges per station. As
an MQTT gateway it publishes the values and takes writes from the broker;
the systemd unit os350-host@.service runs one gateway per line.")

include(CPack)
