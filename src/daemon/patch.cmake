# The patch refresh cycle, the status report and patch query, and the
# fixed-CVE refresh: vexlor_daemon_patch.
#
# The daemon core and this library call each other (the refresh entry calls
# refreshPatch, refreshPatch calls RefreshClientInfo). The core is not named
# as a dependency here: that would put it after this library on the link
# line, before the core's own references to this one. vexlor_daemon lists
# the core first; tests list both.
vexlord_module(NAME daemon_patch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/patch.cc ${CMAKE_CURRENT_LIST_DIR}/fixedcves.cc
          ${CMAKE_CURRENT_LIST_DIR}/revert.cc
  DEPS vexlor_daemon_errors vexlor_base vexlor_logging vexlor_config
       vexlor_system vexlor_kernel vexlor_payload vexlor_cve vexlor_vexlor vexlor_apiclient
       vexlor_monitoring)
list(APPEND DAEMON_PARTS vexlor_daemon_patch)

# The monitor and the post-insertion ping run on threads of their own.
vexlord_test(NAME daemon_patch_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/patch_test.cc ${CMAKE_CURRENT_LIST_DIR}/refresh_patch_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/fixedcves_test.cc ${CMAKE_CURRENT_LIST_DIR}/metrics_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/revert_test.cc
  DEPS "$<LINK_GROUP:RESCAN,vexlor_daemon_core,vexlor_daemon_patch>" LibArchive::LibArchive OpenSSL::Crypto
  LABELS concurrency)
