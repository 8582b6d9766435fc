# The lab proxy's userspace network (tun/netstack/, over our own lwIP build) and the lab proxy program
# (cmd/kvx-lab-proxy/). Tests whose file name ends in _tun_test.cpp join the stack to a kernel TUN device
# inside a network namespace, so they need root.
varda_add_lwip(TARGET kovex_lwip OPTIONS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tun/netstack/lwip)

kovex_library(kovex_netstack tun/netstack)
target_link_libraries(kovex_netstack PUBLIC kovex_lwip Threads::Threads)

function(kovex_labproxy_tests prefix dir lib)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/tests/*_test.cpp)
  foreach(t ${_tests})
    get_filename_component(n ${t} NAME_WE)
    set(_labels unit)
    if(n MATCHES "_tun_test$")
      set(_labels root e2e)
    elseif(n MATCHES "_threads_test$")
      set(_labels unit tsan)
    endif()
    kovex_add_gtest(${prefix}_${n} ${t} ${lib} "${_labels}")
  endforeach()
endfunction()

kovex_labproxy_tests(kovex_netstack tun/netstack kovex_netstack)
# The acknowledgement test builds the far peer's segments with the offload layer's checksums.
target_link_libraries(kovex_netstack_netstack_acks_test PRIVATE varda_tun_offload)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/cmd/kvx-lab-proxy/main.cpp)
  file(GLOB _lp_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmd/kvx-lab-proxy/*.cpp)
  list(FILTER _lp_srcs EXCLUDE REGEX "/main\\.cpp$")
  add_library(kovex_labproxy STATIC ${_lp_srcs})
  target_include_directories(kovex_labproxy PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
  target_link_libraries(kovex_labproxy PRIVATE varda_warnings PUBLIC kovex_netstack kovex_conn deps::sodium)
  add_executable(kvx-lab-proxy ${CMAKE_CURRENT_SOURCE_DIR}/cmd/kvx-lab-proxy/main.cpp)
  varda_target_defaults(kvx-lab-proxy)
  target_link_libraries(kvx-lab-proxy PRIVATE kovex_labproxy kovex_device)
  set_target_properties(kvx-lab-proxy PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  kovex_labproxy_tests(kovex_labproxy cmd/kvx-lab-proxy kovex_labproxy)
  if(TARGET kovex_labproxy_program_test)
    add_dependencies(kovex_labproxy_program_test kvx-lab-proxy)
  endif()
  # Test-only far end of the tunnel: a Kovex device on a kernel TUN (never installed).
  add_executable(kvx-test-far-peer ${CMAKE_CURRENT_SOURCE_DIR}/cmd/kvx-lab-proxy/tests/farpeer/far_peer.cpp)
  varda_target_defaults(kvx-test-far-peer)
  target_link_libraries(kvx-test-far-peer PRIVATE kovex_device)
  set_target_properties(kvx-test-far-peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  if(TARGET kovex_labproxy_tunnel_net_tun_test)
    target_link_libraries(kovex_labproxy_tunnel_net_tun_test PRIVATE kovex_device)
    add_dependencies(kovex_labproxy_tunnel_net_tun_test kvx-test-far-peer)
  endif()
  if(TARGET kovex_labproxy_obf_wire_e2e_tun_test)
    add_dependencies(kovex_labproxy_obf_wire_e2e_tun_test kvx-lab-proxy)
  endif()
  if(TARGET kovex_labproxy_labproxy_e2e_tun_test)
    add_dependencies(kovex_labproxy_labproxy_e2e_tun_test kvx-lab-proxy kvx-test-far-peer)
  endif()
endif()

# The router client running the lab proxy as its Kovex engine (needs vardakit and varda-client-loopback too).
varda_add_script_test(NAME kovex_engine_e2e COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/e2e/kovex_engine_e2e.py
  LABELS "e2e;root" TIMEOUT 120)
