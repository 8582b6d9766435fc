# Tests that need root (network namespaces): labelled root, not unit.
file(GLOB VC_ROOT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/root/*_test.cpp)
foreach(t ${VC_ROOT_TESTS})
  get_filename_component(n ${t} NAME_WE)
  varda_add_gtest(NAME varda_client_root_${n} SOURCES ${t} LIBS varda_client_core_loopback LABELS root)
  target_compile_definitions(varda_client_root_${n} PRIVATE
    VC_TEST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures")
  add_dependencies(varda_client_root_${n} varda-client-loopback)
endforeach()
