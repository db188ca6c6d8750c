vexlord_module(NAME handlers_endpoints
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/endpoints.cc
  DEPS vexlor_handlers_server vexlor_daemon vexlor_config vexlor_logging)
target_compile_definitions(vexlor_handlers_endpoints PRIVATE
  VEXLORD_TOKEN_PAGE_URL="${VEXLORD_TOKEN_PAGE_URL}")
list(APPEND HANDLERS_PARTS vexlor_handlers_endpoints)
