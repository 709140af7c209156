# SPDX-License-Identifier: MIT
# Debian packages, made with `cpack -G DEB` in a Release build configured
# with CMAKE_INSTALL_PREFIX=/usr (scripts/package.sh does both):
#
#   libostrel-os350-qt6-0.1   the library (named after its SONAME)
#   libostrel-os350-qt6-dev   headers, CMake package, pkg-config module and
#                             the example source
#   os350-host                the reference host (Qt 6 builds only)
#
# A Qt 5 build makes the first two with qt5 in their names; they install
# beside the Qt 6 ones without sharing a file. The host tool comes from the
# Qt 6 build only: one /usr/bin/os350-host per system.

set(OS350_RUNTIME_PACKAGE libostrel-os350-qt${OS350_QT_MAJOR}-${OS350_SOVERSION})
set(OS350_HOST_PACKAGE os350-host)
set(OS350_PACKAGE_MAINTAINER "ostrel_os350 contributors <ostrel-os350@lists.example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

# Each package carries the machine-readable copyright file and a changelog
# in its documentation folder; the host its manual page.
set(os350_doc_packages runtime ${OS350_RUNTIME_PACKAGE} development ${OS350_DEV_PACKAGE})
if(OS350_BUILD_HOST AND OS350_INSTALL_HOST)
  list(APPEND os350_doc_packages host ${OS350_HOST_PACKAGE})
endif()
find_program(OS350_GZIP gzip)
while(os350_doc_packages)
  list(POP_FRONT os350_doc_packages component package)
  set(os350_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${os350_docdir}
    COMPONENT ${component})
  if(OS350_GZIP)
    set(OS350_CHANGELOG_SOURCE ${package})
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
      ${PROJECT_BINARY_DIR}/debian/${package}/changelog @ONLY)
    # gzip -n: no name or time stamp, so the package is reproducible.
    execute_process(COMMAND ${OS350_GZIP} -9nf ${PROJECT_BINARY_DIR}/debian/${package}/changelog)
    install(FILES ${PROJECT_BINARY_DIR}/debian/${package}/changelog.gz DESTINATION ${os350_docdir}
      COMPONENT ${component})
  endif()
endwhile()
# The lintian tags accepted for the library package, with the reason.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/runtime/lintian-overrides.in
  ${PROJECT_BINARY_DIR}/debian/lintian-overrides/${OS350_RUNTIME_PACKAGE} @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/debian/lintian-overrides/${OS350_RUNTIME_PACKAGE}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT runtime)
if(OS350_BUILD_HOST AND OS350_INSTALL_HOST AND OS350_GZIP)
  execute_process(COMMAND ${OS350_GZIP} -9nc ${CMAKE_CURRENT_LIST_DIR}/debian/os350-host.1
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/os350-host.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/debian/os350-host.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT host)
endif()

set(CPACK_PACKAGE_NAME ostrel-os350)
set(CPACK_PACKAGE_VENDOR "the ostrel_os350 contributors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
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
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${OS350_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The loader cache is refreshed by the ldconfig trigger; the maintainer
# scripts given here replace the ones that would call ldconfig directly.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/runtime/triggers
  ${CMAKE_CURRENT_LIST_DIR}/debian/runtime/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/runtime/postrm)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "Modbus RTU driver library for OS350 PLCs (Qt ${OS350_QT_MAJOR})
A communication driver that an HMI or SCADA host loads into its process to
talk Modbus RTU to an OS350 PLC: the host owns the serial port and the
timing, the driver builds the request frames, checks the replies and keeps
the values in a register cache. This build uses Qt ${OS350_QT_MAJOR} Core.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${OS350_DEV_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
if(OS350_QT_MAJOR EQUAL 5)
  set(os350_qt_dev qtbase5-dev)
else()
  set(os350_qt_dev qt6-base-dev)
endif()
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${OS350_RUNTIME_PACKAGE} (= ${PROJECT_VERSION}), ${os350_qt_dev}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "Modbus RTU driver library for OS350 PLCs (Qt ${OS350_QT_MAJOR}, development files)
Headers, the CMake package ${OS350_NAME}, the pkg-config module
${OS350_NAME} and an example host, for programs that use the OS350 Modbus
RTU driver library built for Qt ${OS350_QT_MAJOR}.")

set(CPACK_DEBIAN_HOST_PACKAGE_NAME ${OS350_HOST_PACKAGE})
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION utils)
# The host loads the library at run time, so the dependency is named here.
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "${OS350_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_HOST_DESCRIPTION
  "reference host for the OS350 Modbus RTU driver library
Loads the driver library, polls the variables of a CSV file over a serial
port, a TCP serial gateway or a built-in simulated PLC, and prints what it
sees, with a summary of the exchanges per station.")

include(CPack)
