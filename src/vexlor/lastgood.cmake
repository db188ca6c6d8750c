# The last good payload and the decision table of the payloads, lock files
# and holds: vexlor_vexlor_lastgood.
vexlord_module(NAME vexlor_lastgood
  SOURCES lastgood.cc
  DEPS vexlor_base vexlor_logging vexlor_kernel vexlor_payload vexlor_vexlor_state
       vexlor_vexlor_boot vexlor_vexlor_hold vexlor_vexlor_lockfile)
list(APPEND VEXLOR_PARTS vexlor_vexlor_lastgood)

vexlord_test(NAME vexlor_lastgood_test SOURCES lastgood_test.cc DEPS vexlor_vexlor_lastgood)
