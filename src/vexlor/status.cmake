# Status assembly and its renderings: vexlor_vexlor_status.
vexlord_module(NAME vexlor_status
  SOURCES status.cc status_yaml.cc
  DEPS vexlor_base vexlor_logging vexlor_config vexlor_cve vexlor_payload vexlor_kernel
       vexlor_system vexlor_vexlor_state vexlor_vexlor_flags vexlor_vexlor_lockfile yaml-cpp
       PkgConfig::RE2)
list(APPEND VEXLOR_PARTS vexlor_vexlor_status)

set(_status_tests "")
foreach(_t status_test.cc status_yaml_test.cc)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_t})
    list(APPEND _status_tests ${_t})
  endif()
endforeach()
if(_status_tests)
  vexlord_test(NAME vexlor_status_test SOURCES ${_status_tests}
    DEPS vexlor_vexlor_status)
  target_compile_definitions(vexlor_status_test PRIVATE
    STATUS_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata/status")
endif()
