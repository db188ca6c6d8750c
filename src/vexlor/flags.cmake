# Patch flags, patch state words and the check state: vexlor_vexlor_flags.
vexlord_module(NAME vexlor_flags
  SOURCES flags.cc
  DEPS vexlor_base vexlor_logging vexlor_kernel vexlor_payload vexlor_vexlor_lockfile)
list(APPEND VEXLOR_PARTS vexlor_vexlor_flags)

vexlord_test(NAME vexlor_flags_test SOURCES flags_test.cc DEPS vexlor_vexlor_flags)
