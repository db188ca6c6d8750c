# Persistent state store: vexlor_vexlor_state.
vexlord_module(NAME vexlor_state
  SOURCES state.cc state_json.cc state_cache.cc
  DEPS vexlor_base vexlor_osutil vexlor_cve vexlor_payload
       vexlor_vexlor_lockfile vexlor_vexlor_flags)
list(APPEND VEXLOR_PARTS vexlor_vexlor_state)

vexlord_test(NAME vexlor_state_test SOURCES state_test.cc state_crash_test.cc state_cache_test.cc
  DEPS vexlor_vexlor_state)
# The crash-safety test stops a child process at chosen system calls.
if(VEXLORD_TESTS AND TARGET PkgConfig::SECCOMP)
  target_link_libraries(vexlor_state_test PRIVATE PkgConfig::SECCOMP)
  target_compile_definitions(vexlor_state_test PRIVATE VEXLORD_HAVE_SECCOMP=1)
endif()
vexlord_test(NAME vexlor_state_concurrency_test
  SOURCES state_concurrency_test.cc state_cache_concurrency_test.cc
  DEPS vexlor_vexlor_state LABELS concurrency)
