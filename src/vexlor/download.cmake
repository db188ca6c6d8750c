# Patch archive download, hash check and unpacking: vexlor_vexlor_download.
vexlord_module(NAME vexlor_download
  SOURCES download.cc extract.cc
  DEPS vexlor_base vexlor_logging vexlor_payload vexlor_kernel vexlor_apiclient vexlor_vexlor_state
       LibArchive::LibArchive)
list(APPEND VEXLOR_PARTS vexlor_vexlor_download)

set(_download_tests "")
foreach(_t download_test.cc extract_test.cc)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_t})
    list(APPEND _download_tests ${_t})
  endif()
endforeach()
if(_download_tests)
  vexlord_test(NAME vexlor_download_test SOURCES ${_download_tests}
    DEPS vexlor_vexlor_download LibArchive::LibArchive)
endif()
