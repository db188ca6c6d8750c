# The daemon record, registration, the refresh entry, status and
# configuration access: vexlor_daemon_core. The methods of the patch
# refresh cycle, the fixed-CVE refresh, the run loop and the resumption
# live in the other fragments' libraries.
vexlord_module(NAME daemon_core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon.cc ${CMAKE_CURRENT_LIST_DIR}/registration.cc
          ${CMAKE_CURRENT_LIST_DIR}/refresh.cc ${CMAKE_CURRENT_LIST_DIR}/metrics.cc
  DEPS vexlor_daemon_errors vexlor_metrics vexlor_base vexlor_logging vexlor_config vexlor_system
       vexlor_vexlor_state vexlor_vexlor_status vexlor_vexlor_boot vexlor_apiclient vexlor_payload
       vexlor_monitoring)
list(APPEND DAEMON_PARTS vexlor_daemon_core)

# The tests stand in for the methods other libraries define (see
# core_test_doubles.cc), so they link this library alone.
set(_core_tests "")
foreach(_t registration_test.cc refresh_test.cc daemon_test.cc)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${_t})
    list(APPEND _core_tests ${CMAKE_CURRENT_LIST_DIR}/${_t})
  endif()
endforeach()
if(_core_tests AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/core_test_doubles.cc)
  vexlord_test(NAME daemon_core_test
    SOURCES ${_core_tests} ${CMAKE_CURRENT_LIST_DIR}/core_test_doubles.cc
    DEPS vexlor_daemon_core LABELS concurrency)
endif()

# Registration against a real HTTPS server (server threads).
if(TARGET vexlor_apiclient_testing AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/registration_service_test.cc
   AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/core_test_doubles.cc)
  vexlord_test(NAME daemon_core_service_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/registration_service_test.cc
            ${CMAKE_CURRENT_LIST_DIR}/core_test_doubles.cc
    DEPS vexlor_daemon_core vexlor_apiclient_testing LABELS concurrency)
endif()
