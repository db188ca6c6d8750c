# Patch application: vexlor_vexlor_apply.
vexlord_module(NAME vexlor_apply
  SOURCES apply.cc
  DEPS vexlor_base vexlor_logging vexlor_kernel vexlor_payload vexlor_vexlor_state
       vexlor_vexlor_flags vexlor_vexlor_lockfile)
list(APPEND VEXLOR_PARTS vexlor_vexlor_apply)

# The post-insertion task runs on a thread of its own.
vexlord_test(NAME vexlor_apply_test SOURCES apply_test.cc
  DEPS vexlor_vexlor_apply vexlor_vexlor_signature OpenSSL::Crypto LABELS concurrency)
