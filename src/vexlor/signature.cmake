# Module signature check: vexlor_vexlor_signature.
#
# The module-signing certificates (every *.pem of certificates/ at the top of
# the tree) are compiled into the library: at build time this same file, run
# as a script, writes a source that holds their bytes as the embedded tree
# "certificates/<name>". Changing a certificate file rebuilds that source.

if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DCERT_DIR=<dir> -DOUT=<file.cc> -P signature.cmake
  file(GLOB _sig_names RELATIVE ${CERT_DIR} ${CERT_DIR}/*.pem)
  list(SORT _sig_names)
  set(_sig_arrays "")
  set(_sig_entries "")
  set(_sig_i 0)
  foreach(_sig_name ${_sig_names})
    file(READ ${CERT_DIR}/${_sig_name} _sig_hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _sig_bytes "${_sig_hex}")
    # A trailing zero keeps the array non-empty; it is not part of the data.
    string(APPEND _sig_arrays "const unsigned char kFile${_sig_i}[] = {${_sig_bytes}0x00};\n")
    string(APPEND _sig_entries
      "      {\"certificates/${_sig_name}\", std::string_view(reinterpret_cast<const char*>(kFile${_sig_i}), sizeof kFile${_sig_i} - 1)},\n")
    math(EXPR _sig_i "${_sig_i} + 1")
  endforeach()
  file(WRITE ${OUT}.tmp
"// Generated at build time from the certificates directory. Do not edit.
#include \"vexlor/signature.h\"

namespace vexlor::vexlor {
namespace {
${_sig_arrays}}  // namespace

const std::vector<EmbeddedFile>& BuiltinCertificateTree() {
  static const std::vector<EmbeddedFile> tree = {
${_sig_entries}  };
  return tree;
}

}  // namespace vexlor::vexlor
")
  file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUT}.tmp)
  return()
endif()

file(GLOB VEXLOR_SIGNING_CERTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/certificates/*.pem)
set(VEXLOR_BUILTIN_CERTS_CC ${CMAKE_CURRENT_BINARY_DIR}/builtin_certs.cc)
add_custom_command(
  OUTPUT ${VEXLOR_BUILTIN_CERTS_CC}
  COMMAND ${CMAKE_COMMAND} -DCERT_DIR=${PROJECT_SOURCE_DIR}/certificates
          -DOUT=${VEXLOR_BUILTIN_CERTS_CC} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${VEXLOR_SIGNING_CERTS} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the module-signing certificates"
  VERBATIM)

vexlord_module(NAME vexlor_signature
  SOURCES signature.cc ${VEXLOR_BUILTIN_CERTS_CC}
  DEPS vexlor_base vexlor_logging OpenSSL::Crypto)
list(APPEND VEXLOR_PARTS vexlor_vexlor_signature)

vexlord_test(NAME vexlor_signature_test SOURCES signature_test.cc
  DEPS vexlor_vexlor_signature OpenSSL::Crypto)
