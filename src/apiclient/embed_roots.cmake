# Writes a C++ source holding every PEM file of ROOTS_DIR (sorted by file
# name) as BuiltinCerts(). Run as: cmake -DROOTS_DIR=... -DOUT=... -P embed_roots.cmake
file(GLOB pems RELATIVE "${ROOTS_DIR}" "${ROOTS_DIR}/*.pem")
list(SORT pems)
set(body "")
set(table "")
set(i 0)
foreach(name IN LISTS pems)
  file(READ "${ROOTS_DIR}/${name}" hex HEX)
  if(hex STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " hex "${hex}")
  string(APPEND body "const unsigned char kCert${i}[] = {\n    ${hex}};\n")
  string(APPEND table "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(kCert${i}), sizeof kCert${i})},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(content "// Generated from apiclient/roots/*.pem by embed_roots.cmake. Do not edit.
#include \"apiclient/roots.h\"

namespace vexlor::apiclient {
namespace {
${body}}  // namespace

const std::vector<BuiltinCert>& BuiltinCerts() {
  static const std::vector<BuiltinCert> certs = {
${table}  };
  return certs;
}

}  // namespace vexlor::apiclient
")
# Only touch the output when it changes, so unchanged roots cause no rebuild.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
