# The embedded Russian address list: generated at build time from Debian's
# GeoIP country databases (geoip-database) by tools/ru_ip_gen.cpp, and added
# to VC_SOURCES. The generator is ours; the data is not kept in the repository.
set(VC_GEOIP_V4 /usr/share/GeoIP/GeoIP.dat CACHE FILEPATH "GeoIP country database, IPv4")
set(VC_GEOIP_V6 /usr/share/GeoIP/GeoIPv6.dat CACHE FILEPATH "GeoIP country database, IPv6")
foreach(_db ${VC_GEOIP_V4} ${VC_GEOIP_V6})
  if(NOT EXISTS ${_db})
    message(FATAL_ERROR "${_db} is missing: install geoip-database (scripts/deps.sh does)")
  endif()
endforeach()

add_executable(varda_ru_ip_gen ${CMAKE_CURRENT_SOURCE_DIR}/tools/ru_ip_gen.cpp)
target_link_libraries(varda_ru_ip_gen PRIVATE deps::geoip varda_warnings)
set_target_properties(varda_ru_ip_gen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tools)

set(VC_RU_LIST_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/ru_address_list.cpp)
add_custom_command(OUTPUT ${VC_RU_LIST_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  # Sanitizer builds instrument the generator too; the GeoIP library's own
  # allocations are not ours to chase.
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:varda_ru_ip_gen> ${VC_GEOIP_V4} ${VC_GEOIP_V6} ${VC_RU_LIST_SOURCE}
  DEPENDS varda_ru_ip_gen ${VC_GEOIP_V4} ${VC_GEOIP_V6}
  COMMENT "Generating the embedded Russian address list"
  VERBATIM)
list(APPEND VC_SOURCES ${VC_RU_LIST_SOURCE})
