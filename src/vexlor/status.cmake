# Status assembly and its renderings: vexlor_vexlor_status.
vexlord_module(NAME vexlor_status
  SOURCES status.cc status_yaml.cc
  DEPS vexlor_base vexlor_logging vexlor_config vexlor_cve vexlor_payload vexlor_kernel
       vexlor_system vexlor_vexlor_state vexlor_vexlor_flags vexlor_vexlor_lockfile
       vexlor_vexlor_hold vexlor_vexlor_lastgood yaml-cpp
       PkgConfig::RE2)
list(APPEND VEXLOR_PARTS vexlor_vexlor_status)

vexlord_test(NAME vexlor_status_test SOURCES status_test.cc status_yaml_test.cc
  DEPS vexlor_vexlor_status
  DEFINITIONS STATUS_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata/status")
