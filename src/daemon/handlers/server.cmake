# The control socket server (HTTP over Unix sockets).
vexlord_module(NAME handlers_server SOURCES server.cc
  DEPS vexlor_base vexlor_logging PkgConfig::HTTPLIB)
list(APPEND HANDLERS_PARTS vexlor_handlers_server)
vexlord_test(NAME handlers_server_test SOURCES server_test.cc
  DEPS vexlor_handlers_server CURL::libcurl LABELS concurrency)
