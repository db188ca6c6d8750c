# Resumption of an interrupted patch application after a restart.
vexlord_module(NAME daemon_resume SOURCES ${CMAKE_CURRENT_LIST_DIR}/resume.cc
  DEPS vexlor_daemon_errors vexlor_config vexlor_logging vexlor_vexlor vexlor_system
       vexlor_apiclient vexlor_monitoring vexlor_kernel vexlor_payload)
list(APPEND DAEMON_PARTS vexlor_daemon_resume)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/resume_test.cc)
  vexlord_test(NAME daemon_resume_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/resume_test.cc
    DEPS vexlor_daemon_resume LABELS concurrency)
endif()
