# Patch archive download, hash check and unpacking: vexlor_vexlor_download.
vexlord_module(NAME vexlor_download
  SOURCES download.cc extract.cc
  DEPS vexlor_base vexlor_logging vexlor_payload vexlor_kernel vexlor_apiclient vexlor_vexlor_state
       LibArchive::LibArchive)
list(APPEND VEXLOR_PARTS vexlor_vexlor_download)

vexlord_test(NAME vexlor_download_test SOURCES download_test.cc extract_test.cc
  DEPS vexlor_vexlor_download LibArchive::LibArchive)
