# The daemon record, registration, the refresh entry, status and
# configuration access: vexlor_daemon_core. The methods of the patch
# refresh cycle, the fixed-CVE refresh, the run loop and the resumption
# live in the other fragments' libraries.
vexlord_module(NAME daemon_core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon.cc ${CMAKE_CURRENT_LIST_DIR}/registration.cc
          ${CMAKE_CURRENT_LIST_DIR}/refresh.cc ${CMAKE_CURRENT_LIST_DIR}/metrics.cc
  DEPS vexlor_daemon_errors vexlor_metrics vexlor_base vexlor_logging vexlor_config vexlor_system
       vexlor_vexlor_state vexlor_vexlor_status vexlor_vexlor_boot vexlor_vexlor_hold
       vexlor_vexlor_lastgood vexlor_vexlor_apply vexlor_apiclient vexlor_payload vexlor_monitoring)
list(APPEND DAEMON_PARTS vexlor_daemon_core)

# The tests stand in for the methods other libraries define (see
# core_test_doubles.cc), so they link this library alone.
vexlord_test(NAME daemon_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registration_test.cc ${CMAKE_CURRENT_LIST_DIR}/refresh_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/daemon_test.cc ${CMAKE_CURRENT_LIST_DIR}/core_test_doubles.cc
  DEPS vexlor_daemon_core LABELS concurrency)

# Registration against a real HTTPS server (server threads).
vexlord_test(NAME daemon_core_service_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registration_service_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/core_test_doubles.cc
  DEPS vexlor_daemon_core vexlor_apiclient_testing LABELS concurrency)
