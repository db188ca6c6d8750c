# Per-patch lock file: vexlor_vexlor_lockfile.
vexlord_module(NAME vexlor_lockfile
  SOURCES lockfile.cc
  DEPS vexlor_base)
list(APPEND VEXLOR_PARTS vexlor_vexlor_lockfile)

vexlord_test(NAME vexlor_lockfile_test SOURCES lockfile_test.cc DEPS vexlor_vexlor_lockfile)
