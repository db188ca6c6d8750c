# The run loop, shutdown, statistics and heap profiles.
vexlord_module(NAME daemon_run SOURCES ${CMAKE_CURRENT_LIST_DIR}/run.cc
  DEPS vexlor_daemon_errors vexlor_config vexlor_logging vexlor_vexlor vexlor_system vexlor_apiclient
       vexlor_daemon_resume)
list(APPEND DAEMON_PARTS vexlor_daemon_run)
