include(GoogleTest)

# varda_add_gtest(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [SERIAL])
# Labels used by scripts/test:
#   unit  - fast, hermetic; also run in the ASan+UBSan build
#   tsan  - thread-heavy; also run in the TSan build
#   root  - needs root (network namespaces, TUN); skips with a reason otherwise
#   e2e   - starts several programs
# Test programs get the paths of the built programs through the environment
# (VARDA_BIN_DIR) and the source tree (VARDA_SOURCE_DIR).
function(varda_add_gtest)
  cmake_parse_arguments(A "SERIAL" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  varda_target_defaults(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} varda_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(${A_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_LIST ${A_NAME}_TESTS)
  # gtest_discover_tests flattens list-valued PROPERTIES (several labels, the
  # environment), so the properties are set by a script of our own that ctest
  # runs after the discovery script has listed the tests.
  set(env "VARDA_BIN_DIR=${CMAKE_BINARY_DIR}/bin" "VARDA_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "VARDA_BUILD_DIR=${CMAKE_BINARY_DIR}")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_properties.cmake)
  set(serial "")
  if(A_SERIAL)
    set(serial "RUN_SERIAL TRUE")
  endif()
  file(WRITE ${script} "if(${A_NAME}_TESTS)\n  set_tests_properties(\${${A_NAME}_TESTS} PROPERTIES LABELS \"${A_LABELS}\" TIMEOUT ${A_TIMEOUT} ENVIRONMENT \"${env}\" ${serial})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# varda_add_script_test(NAME name COMMAND ... [LABELS ...] [TIMEOUT s] [SERIAL])
function(varda_add_script_test)
  cmake_parse_arguments(A "SERIAL" "NAME;TIMEOUT" "COMMAND;LABELS" ${ARGN})
  add_test(NAME ${A_NAME} COMMAND ${A_COMMAND})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "VARDA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;VARDA_SOURCE_DIR=${CMAKE_SOURCE_DIR};VARDA_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1"
    SKIP_RETURN_CODE 77)
  if(A_SERIAL)
    set_tests_properties(${A_NAME} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# varda_add_bench(NAME name SOURCES ... [LIBS ...]) - Google Benchmark programs, never run by ctest.
function(varda_add_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT VARDA_BENCH)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  varda_target_defaults(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} benchmark::benchmark)
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# All programs land in one directory so tests and scripts find them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
