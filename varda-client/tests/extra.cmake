# Tests that need root (network namespaces): labelled root, not unit.
file(GLOB VC_ROOT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/root/*_test.cpp)
foreach(t ${VC_ROOT_TESTS})
  get_filename_component(n ${t} NAME_WE)
  varda_add_gtest(NAME varda_client_root_${n} SOURCES ${t} LIBS varda_client_core_loopback LABELS root)
  target_compile_definitions(varda_client_root_${n} PRIVATE
    VC_TEST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures")
  add_dependencies(varda_client_root_${n} varda-client-loopback)
endforeach()

# Thread-heavy programs once more as whole-program tests labelled tsan (one
# ctest test per program keeps the list-valued properties intact).
foreach(n run_context_test startup_test client_test supervisor_test process_test handshake_test relay_test socks_server_test health_test
          http_proxy_test udp_relay_test)
  if(TARGET varda_client_${n})
    add_test(NAME varda_client_${n}_tsan COMMAND varda_client_${n})
    set_tests_properties(varda_client_${n}_tsan PROPERTIES LABELS tsan TIMEOUT 300
      ENVIRONMENT "VARDA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;VARDA_SOURCE_DIR=${CMAKE_SOURCE_DIR};VARDA_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endif()
endforeach()
