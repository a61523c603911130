# Installation (cmake --install) and the Debian package (cpack -G DEB, or scripts/package.sh).
#
# The service starts the built-in server by the fixed path /usr/lib/qel-ai-agent/qel-mcp-servers,
# and reads the system-wide server configuration from /usr/share/qel-ai-agent: an installation
# works as a whole under the prefix /usr only, which is therefore the default here.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Installation prefix (the service's fixed paths lie under /usr)" FORCE)
endif()
include(GNUInstallDirs)

set(QEL_PACKAGE_NAME qel-aiagent-mcp)
set(QEL_DOC_DIR ${CMAKE_INSTALL_FULL_DATADIR}/doc/${QEL_PACKAGE_NAME})
set(QEL_USER_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/user)

# The unit names the installed service; the copy for the tests names the built one.
set(QEL_SERVICE_EXEC_PATH ${CMAKE_INSTALL_FULL_BINDIR}/qel-aiagent-mcp-server)
configure_file(${CMAKE_SOURCE_DIR}/packaging/qel-aiagent-mcp.service.in
               ${CMAKE_BINARY_DIR}/packaging/qel-aiagent-mcp.service @ONLY)
set(QEL_SERVICE_EXEC_PATH $<TARGET_FILE:qel-aiagent-mcp-server>)
configure_file(${CMAKE_SOURCE_DIR}/packaging/qel-aiagent-mcp.service.in
               ${CMAKE_BINARY_DIR}/packaging/qel-aiagent-mcp.service.for-test.in @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/test/qel-aiagent-mcp.service
     INPUT ${CMAKE_BINARY_DIR}/packaging/qel-aiagent-mcp.service.for-test.in)

# A native package (no Debian revision) carries changelog.gz, compressed at the highest level and
# without a time stamp.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/qel-aiagent-mcp-server.1.gz
  COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/qel-aiagent-mcp-server.1
          > ${CMAKE_BINARY_DIR}/packaging/qel-aiagent-mcp-server.1.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/qel-aiagent-mcp-server.1
  VERBATIM)
add_custom_target(qel_packaging_files ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                                                  ${CMAKE_BINARY_DIR}/packaging/qel-aiagent-mcp-server.1.gz)

install(TARGETS qel-aiagent-mcp-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS qel-mcp-servers RUNTIME DESTINATION lib/qel-ai-agent/qel-mcp-servers)
# Empty: administrators put system-wide server files here.
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_DATADIR}/qel-ai-agent/default-agent/mcp-servers)
install(FILES ${CMAKE_BINARY_DIR}/packaging/qel-aiagent-mcp.service DESTINATION lib/systemd/user)
# Enabled for every user's graphical session without a maintainer script: the wants link ships
# with the unit. A user who does not want it masks it (systemctl --user mask qel-aiagent-mcp).
install(CODE "
  set(wants \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/graphical-session.target.wants\")
  file(MAKE_DIRECTORY \"\${wants}\")
  file(CREATE_LINK ../qel-aiagent-mcp.service \"\${wants}/qel-aiagent-mcp.service\" SYMBOLIC)
  message(STATUS \"Installing: \${wants}/qel-aiagent-mcp.service\")
")
install(FILES ${CMAKE_BINARY_DIR}/packaging/qel-aiagent-mcp-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
              ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${QEL_PACKAGE_NAME})

# ---- Debian package ------------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QEL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${QEL_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "qel-aiagent-mcp developers <maintainers@qel-ai-agent.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP server host for the desktop AI assistant")
set(CPACK_PACKAGE_DESCRIPTION
    "A per-user service that hosts Model Context Protocol (MCP) servers for the
local AI assistant and offers their tools through a small JSON-over-HTTP API
on the loopback interface. It starts with the graphical session as a systemd
user unit.
.
It includes qel-mcp-servers, a built-in MCP server with tools for the user's
own computer: time, system, disk and battery information, read-only access to
files in the home directory, opening links and files, and desktop
notifications.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies are computed from the binaries (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Helpers the desktop tools call, and the zone data of get_current_time: each tool reports its
# helper's absence clearly, so they are recommended, not required.
# libsecret is loaded at run time (the OAuth tokens go to the keyring when it is there, to private
# files otherwise), so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, libnotify-bin, tzdata, libsecret-1-0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nodejs")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/;/node_modules/")
include(CPack)

# The unit as the user manager loads it, pointing at the built service (systemd-analyze also checks
# that ExecStart names an executable).
if(QEL_TESTS)
  add_test(NAME packaging_user_unit_verify
           COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/verify_unit.sh
                   ${CMAKE_BINARY_DIR}/packaging/test/qel-aiagent-mcp.service)
  set_tests_properties(packaging_user_unit_verify PROPERTIES LABELS unit TIMEOUT 60)
endif()

# The package made from this tree's binaries, unpacked and checked. Only a tree configured as the
# package is (scripts/package.sh --cmake-options) stands for it.
option(QEL_PACKAGE_TEST "Also test the Debian package made from this build tree" OFF)
if(QEL_TESTS AND QEL_PACKAGE_TEST)
  if(QEL_SANITIZE OR QEL_STATIC_LINK)
    message(FATAL_ERROR "QEL_PACKAGE_TEST needs a tree configured as the package is: no sanitizers, no QEL_STATIC_LINK")
  endif()
  # Isolated as the end-to-end tests are: it starts the unpacked service.
  add_test(NAME packaging_debian_package
           COMMAND ${CMAKE_SOURCE_DIR}/tests/support/isolated.sh --keep ${CMAKE_BINARY_DIR}
                   ${CMAKE_SOURCE_DIR}/tests/packaging/package_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(packaging_debian_package PROPERTIES LABELS package TIMEOUT 300)
endif()
