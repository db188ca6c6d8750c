# The route tables of the two control sockets.
vexlord_module(NAME handlers_endpoints
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/endpoints.cc
  DEPS vexlor_handlers_server vexlor_daemon_errors vexlor_config vexlor_logging vexlor_vexlor
       vexlor_apiclient vexlor_system vexlor_metrics)
target_compile_definitions(vexlor_handlers_endpoints PRIVATE
  VEXLORD_TOKEN_PAGE_URL="${VEXLORD_TOKEN_PAGE_URL}")
list(APPEND HANDLERS_PARTS vexlor_handlers_endpoints)
vexlord_test(NAME handlers_endpoints_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/endpoints_test.cc
  DEPS vexlor_handlers_endpoints)
