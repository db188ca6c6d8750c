# Resumption of an interrupted patch application after a restart.
vexlord_module(NAME daemon_resume SOURCES ${CMAKE_CURRENT_LIST_DIR}/resume.cc
  ${CMAKE_CURRENT_LIST_DIR}/bootinsertion.cc
  DEPS vexlor_daemon_errors vexlor_config vexlor_logging vexlor_vexlor_state vexlor_vexlor_lockfile
       vexlor_vexlor_flags vexlor_system vexlor_apiclient vexlor_monitoring vexlor_kernel
       vexlor_payload vexlor_vexlor_boot vexlor_vexlor_lastgood)
list(APPEND DAEMON_PARTS vexlor_daemon_resume)

# The resumption on its own, over fakes of the host and the service.
# resume.cc holds members of Daemon, so the daemon core (where Daemon's type
# information lives) and the stand-ins for its refresh methods link with it.
vexlord_test(NAME daemon_resume_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resume_test.cc ${CMAKE_CURRENT_LIST_DIR}/core_test_doubles.cc
  DEPS vexlor_daemon_resume vexlor_daemon_core LABELS concurrency)
# As the daemon starts it: the daemon core with the test stand-ins for the
# refresh methods of the other libraries.
vexlord_test(NAME daemon_resume_daemon_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resume_daemon_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/core_test_doubles.cc
  DEPS vexlor_daemon_resume vexlor_daemon_core LABELS concurrency)
