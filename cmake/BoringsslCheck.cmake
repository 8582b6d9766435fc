# Every target that links BoringSSL must (1) see BoringSSL's headers before any
# OpenSSL 3 headers - checked at build time by compiling a probe with the
# target's own include path - and (2) never load OpenSSL 3 at run time -
# checked by a test that reads the program's ldd output.
get_property(_bssl_targets GLOBAL PROPERTY VARDA_BORINGSSL_TARGETS)
set(_files "")
foreach(t ${_bssl_targets})
  add_library(${t}_bssl_probe OBJECT ${CMAKE_SOURCE_DIR}/cmake/boringssl_probe.cpp)
  target_include_directories(${t}_bssl_probe PRIVATE $<TARGET_PROPERTY:${t},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${t}_bssl_probe PRIVATE $<TARGET_PROPERTY:${t},COMPILE_DEFINITIONS>)
  add_dependencies(${t} ${t}_bssl_probe)
  # Libraries get the header probe; what they load is checked in the
  # programs that link them.
  get_target_property(_type ${t} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    list(APPEND _files $<TARGET_FILE:${t}>)
  endif()
endforeach()
add_test(NAME build.no_openssl3_beside_boringssl
  COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_no_openssl3.sh ${_files})
set_tests_properties(build.no_openssl3_beside_boringssl PROPERTIES LABELS unit)
