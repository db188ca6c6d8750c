# The revisions this machine keeps out: vexlor_vexlor_hold.
vexlord_module(NAME vexlor_hold
  SOURCES hold.cc
  DEPS vexlor_base vexlor_osutil vexlor_cve)
list(APPEND VEXLOR_PARTS vexlor_vexlor_hold)

vexlord_test(NAME vexlor_hold_test SOURCES hold_test.cc DEPS vexlor_vexlor_hold)
