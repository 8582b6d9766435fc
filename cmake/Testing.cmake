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

# varda_add_gtests(PREFIX prefix [TSAN regex] [ROOT_TSAN regex] [LIBS ...] [INCLUDES ...] [NO_BORINGSSL regex] [BORINGSSL])
# One varda_add_gtest program per tests/<name>_test.cpp of the calling directory, named
# <prefix><name>: the <name>_root_test.cpp ones are labelled root (and tsan where
# ROOT_TSAN matches the name), the others unit, and tsan too where TSAN matches.
# INCLUDES are private include directories as in varda_add_bench; BORINGSSL puts every
# program whose name NO_BORINGSSL does not match under the BoringSSL checks.
function(varda_add_gtests)
  cmake_parse_arguments(A "BORINGSSL" "PREFIX;TSAN;ROOT_TSAN;NO_BORINGSSL" "LIBS;INCLUDES" ${ARGN})
  _varda_source_dirs(includes ${A_INCLUDES})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    if(n MATCHES "_root_test$")
      set(labels root)
      if(A_ROOT_TSAN AND n MATCHES "${A_ROOT_TSAN}")
        list(APPEND labels tsan)
      endif()
    elseif(A_TSAN AND n MATCHES "${A_TSAN}")
      set(labels unit tsan)
    else()
      set(labels unit)
    endif()
    varda_add_gtest(NAME ${A_PREFIX}${n} SOURCES ${t} LIBS ${A_LIBS} LABELS ${labels})
    if(includes)
      target_include_directories(${A_PREFIX}${n} PRIVATE ${includes})
    endif()
    if(A_BORINGSSL AND NOT (A_NO_BORINGSSL AND n MATCHES "${A_NO_BORINGSSL}"))
      varda_uses_boringssl(${A_PREFIX}${n})
    endif()
  endforeach()
endfunction()

# Directories below the top of the source tree made absolute (absolute ones kept).
function(_varda_source_dirs out)
  set(dirs "")
  foreach(d ${ARGN})
    if(NOT IS_ABSOLUTE ${d})
      set(d ${CMAKE_SOURCE_DIR}/${d})
    endif()
    list(APPEND dirs ${d})
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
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

# varda_add_bench(NAME name SOURCES ... [LIBS ...] [INCLUDES ...] [DEFINITIONS ...] [DEPENDS ...] [BORINGSSL])
#   A Google Benchmark program in <build>/bench, never run by ctest; built with VARDA_BENCH.
# varda_add_fuzzer(the same arguments)
#   A libFuzzer target in <build>/fuzz; built only with VARDA_FUZZ (clang).
# INCLUDES are private include directories, relative ones taken from the top of the
# source tree (keelway/net/tests); DEPENDS are targets to build first (programs the
# benchmark starts); BORINGSSL puts the program under the BoringSSL checks.
function(varda_add_bench)
  _varda_add_bench_program(bench ${ARGN})
endfunction()

function(varda_add_fuzzer)
  _varda_add_bench_program(fuzz ${ARGN})
endfunction()

function(_varda_add_bench_program kind)
  cmake_parse_arguments(A "BORINGSSL" "NAME" "SOURCES;LIBS;INCLUDES;DEFINITIONS;DEPENDS" ${ARGN})
  if(kind STREQUAL "bench" AND NOT VARDA_BENCH)
    return()
  endif()
  if(kind STREQUAL "fuzz" AND NOT VARDA_FUZZ)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  if(kind STREQUAL "bench")
    varda_target_defaults(${A_NAME})
    target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} benchmark::benchmark)
  else()
    # SHELL: keeps this flag after the sanitizer list: a repeated plain flag would be dropped
    # as a duplicate of the global one, and -fsanitize=undefined would turn it back on.
    target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer,address,undefined "SHELL:-fno-sanitize=function")
    target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
  endif()
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${kind})
  _varda_source_dirs(includes ${A_INCLUDES})
  if(includes)
    target_include_directories(${A_NAME} PRIVATE ${includes})
  endif()
  if(A_DEFINITIONS)
    target_compile_definitions(${A_NAME} PRIVATE ${A_DEFINITIONS})
  endif()
  if(A_DEPENDS)
    add_dependencies(${A_NAME} ${A_DEPENDS})
  endif()
  if(A_BORINGSSL)
    varda_uses_boringssl(${A_NAME})
  endif()
endfunction()

# All programs land in one directory so tests and scripts find them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
