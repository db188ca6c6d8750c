# Install rules and the Debian package (CPack, DEB generator).
#
#   cmake --install build                  /usr/sbin/vexlord, /usr/bin/tarnwick-vexlor,
#                                          /usr/libexec/vexlord/vexlord-boot, the
#                                          units, man pages, bash completion
#   (cd build && cpack -G DEB)             build/vexlord_<version>_<arch>.deb
#
# scripts/package does both for a release build. The packaged daemon is a
# released build: it refuses to start without PLIX_DATA and PLIX_COMMON
# (which the unit sets) instead of falling back to $TMPDIR.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  # The paths the package uses (the unit names /usr/sbin/vexlord).
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)
# Installing (and so packaging) builds only what is installed, not every
# test and benchmark: scripts/package builds those targets first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(VEXLORD_PACKAGED_COMMON_DIR "/var/lib/vexlord/common" CACHE STRING
    "Common directory of the packaged daemon (PLIX_COMMON in the unit)")
set(VEXLORD_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the unit is installed")
set(VEXLORD_SBIN_PATH "${CMAKE_INSTALL_FULL_SBINDIR}/vexlord")
# The boot step is run by its unit only, never by hand.
set(VEXLORD_BOOT_DIR "${CMAKE_INSTALL_LIBEXECDIR}/vexlord")
set(VEXLORD_BOOT_PATH "${CMAKE_INSTALL_FULL_LIBEXECDIR}/vexlord/vexlord-boot")

set(_pkg ${PROJECT_BINARY_DIR}/packaging)
string(REGEX REPLACE "^v" "" VEXLORD_DEB_VERSION "${VEXLORD_VERSION}")
if(VEXLORD_DEVEL)
  # A development build can be installed for trying out, never released.
  set(VEXLORD_DEB_VERSION "0~devel")
endif()
set(VEXLORD_MAINTAINER "vexlord developers <vexlord@tarnwick.example>")
# The changelog's date comes from the last commit so that a package built
# twice from one tree is the same.
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _epoch)
  set(_epoch 0)
endif()
execute_process(COMMAND date -u -R -d @${_epoch}
                OUTPUT_VARIABLE VEXLORD_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)

configure_file(${CMAKE_CURRENT_LIST_DIR}/vexlord.service.in ${_pkg}/vexlord.service @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vexlord-boot.service.in ${_pkg}/vexlord-boot.service @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${_pkg}/changelog @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vexlord.8 ${_pkg}/vexlord.8 @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarnwick-vexlor.1 ${_pkg}/tarnwick-vexlor.1 @ONLY)

# Debian ships manual pages and changelogs compressed, without timestamps
# (a native package: its changelog is changelog.gz).
set(_gz)
foreach(f vexlord.8 tarnwick-vexlor.1 changelog)
  add_custom_command(OUTPUT ${_pkg}/${f}.gz
    COMMAND gzip -9nkf ${_pkg}/${f}
    DEPENDS ${_pkg}/${f}
    COMMENT "Compressing ${f}")
  list(APPEND _gz ${_pkg}/${f}.gz)
endforeach()
add_custom_target(packaging_files ALL DEPENDS ${_gz})

# The two state directories: data is searchable by everyone (the public
# socket lives there), common holds the machine token and stays owner-only.
file(MAKE_DIRECTORY ${_pkg}/state/data ${_pkg}/state/common)

install(TARGETS vexlord RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS vexlord-boot RUNTIME DESTINATION ${VEXLORD_BOOT_DIR})
install(TARGETS tarnwick-vexlor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_pkg}/vexlord.service ${_pkg}/vexlord-boot.service DESTINATION ${VEXLORD_SYSTEMD_UNIT_DIR})
install(FILES ${_pkg}/vexlord.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${_pkg}/tarnwick-vexlor.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tarnwick-vexlor.bash-completion
        RENAME tarnwick-vexlor DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${_pkg}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vexlord)
install(DIRECTORY ${_pkg}/state/data DESTINATION /var/lib/vexlord
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)
install(DIRECTORY ${_pkg}/state/common DESTINATION /var/lib/vexlord
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexlord)
set(CPACK_PACKAGE_VERSION ${VEXLORD_DEB_VERSION})
set(CPACK_PACKAGE_CONTACT "${VEXLORD_MAINTAINER}")
# The first line is the synopsis (CPack would repeat a separate summary).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "kernel live-patching daemon
vexlord keeps the running kernel patched without a reboot: it registers
the machine with a patch service, downloads the livepatch offered for the
running kernel, checks its hash and signature against built-in
certificates and inserts it. The tarnwick-vexlor tool enables, inspects,
refreshes and configures the machine.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
# Nothing the package ships is edited by an administrator: the configuration
# lives in the state directory and changes through the tool, the unit is
# changed with drop-ins. So there are no conffiles.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)

# The package test installs, removes and purges the package on this
# machine (as root); the sanitizer and development builds have no package.
if(VEXLORD_TESTS AND NOT VEXLORD_SANITIZE AND NOT VEXLORD_DEVEL)
  add_test(NAME package_deb
    COMMAND ${PROJECT_SOURCE_DIR}/tests/package/test_package.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(package_deb PROPERTIES LABELS package SKIP_RETURN_CODE 77 TIMEOUT 600
                       RUN_SERIAL TRUE)
endif()
