# vexlord_module(NAME <lib> SOURCES ... DEPS ...)
#   A static library target vexlor_<lib> with include root src/.
function(vexlord_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(vexlor_${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(vexlor_${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vexlor_${M_NAME} PUBLIC ${M_DEPS})
endfunction()

# vexlord_test(NAME <test> SOURCES ... DEPS ... [DEFINITIONS ...] [LABELS ...])
#   A GoogleTest binary registered with CTest; every source must exist.
#   DEFINITIONS are extra preprocessor definitions (NAME="value"). Label
#   "concurrency" marks the tests that also run under ThreadSanitizer.
function(vexlord_test)
  if(NOT VEXLORD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS;DEFINITIONS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    VEXLORD_TESTDATA="${PROJECT_SOURCE_DIR}/testdata" ${T_DEFINITIONS})
  # One label per test (a list would be split by the discovery step):
  # "concurrency" for the tests that also run under ThreadSanitizer, else "unit".
  set(_label unit)
  if("concurrency" IN_LIST T_LABELS)
    set(_label concurrency)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${_label})
  set_property(GLOBAL APPEND PROPERTY VEXLORD_UNIT_TESTS ${T_NAME})
  if("concurrency" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY VEXLORD_CONCURRENCY_TESTS ${T_NAME})
  endif()
endfunction()
