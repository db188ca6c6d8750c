# Re-application at boot of the patch this kernel ran confirmed:
# vexlor_vexlor_boot.
vexlord_module(NAME vexlor_boot
  SOURCES boot.cc
  DEPS vexlor_base vexlor_osutil vexlor_cve vexlor_payload vexlor_vexlor_state vexlor_vexlor_hold
       OpenSSL::Crypto)
list(APPEND VEXLOR_PARTS vexlor_vexlor_boot)

vexlord_test(NAME vexlor_boot_test SOURCES boot_test.cc DEPS vexlor_vexlor_boot)
