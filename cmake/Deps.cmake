# Imported targets for every dependency of the suite. Modules link these names
# only (deps::...), so include-path order and link details live in one place.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

macro(_varda_pkg name module)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  add_library(deps::${name} ALIAS PkgConfig::${name})
endmacro()

_varda_pkg(sodium libsodium)
_varda_pkg(b2 libb2)
_varda_pkg(pcre2 libpcre2-8)
_varda_pkg(zlib zlib)
_varda_pkg(brotlidec libbrotlidec)
_varda_pkg(brotlienc libbrotlienc)  # tests only: a compressing test server
_varda_pkg(event_core libevent_core)
_varda_pkg(event_pthreads libevent_pthreads)
_varda_pkg(uv libuv)
_varda_pkg(nghttp2 libnghttp2)
_varda_pkg(nghttp3 libnghttp3)
_varda_pkg(tomlplusplus tomlplusplus)
_varda_pkg(zip libzip)
_varda_pkg(qrencode libqrencode)
_varda_pkg(png libpng)
_varda_pkg(curl libcurl)
_varda_pkg(geoip geoip)
_varda_pkg(systemd libsystemd)  # keelway_client: logind over sd-bus

find_package(fmt REQUIRED)
add_library(deps::fmt ALIAS fmt::fmt)
find_package(nlohmann_json 3 REQUIRED)
add_library(deps::json ALIAS nlohmann_json::nlohmann_json)

# OpenSSL 3: only for programs that never load BoringSSL (the router client's probe client).
find_package(OpenSSL 3 REQUIRED)
add_library(deps::openssl3 INTERFACE IMPORTED GLOBAL)
target_link_libraries(deps::openssl3 INTERFACE OpenSSL::SSL OpenSSL::Crypto)

# Standalone Asio (header only) with C++20 coroutines.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(deps::asio INTERFACE IMPORTED GLOBAL)
target_include_directories(deps::asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(deps::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  # Asio 1.22 looks for clang's old <experimental/coroutine>; clang 14 has the
  # standard <coroutine>, which Asio uses once co_await is known to work.
  $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>)
target_link_libraries(deps::asio INTERFACE Threads::Threads)

find_path(HTTP_PARSER_INCLUDE_DIR http_parser.h REQUIRED)
find_library(HTTP_PARSER_LIBRARY http_parser REQUIRED)
add_library(deps::http_parser INTERFACE IMPORTED GLOBAL)
target_include_directories(deps::http_parser SYSTEM INTERFACE ${HTTP_PARSER_INCLUDE_DIR})
target_link_libraries(deps::http_parser INTERFACE ${HTTP_PARSER_LIBRARY})

find_path(CXXOPTS_INCLUDE_DIR cxxopts.hpp REQUIRED)
add_library(deps::cxxopts INTERFACE IMPORTED GLOBAL)
target_include_directories(deps::cxxopts SYSTEM INTERFACE ${CXXOPTS_INCLUDE_DIR})

# BoringSSL (Debian's android-libboringssl-dev). Its headers must come before
# any OpenSSL 3 headers, and OpenSSL 3 must never be loaded beside it: their
# symbols clash. Targets that link it register themselves with
# varda_uses_boringssl() so a test can check both rules.
set(BORINGSSL_INCLUDE_DIR /usr/include/android)
set(BORINGSSL_LIB_DIR /usr/lib/x86_64-linux-gnu/android)
if(NOT EXISTS ${BORINGSSL_INCLUDE_DIR}/openssl/ssl.h)
  message(FATAL_ERROR "BoringSSL headers not found: run scripts/deps.sh")
endif()
add_library(deps::boringssl INTERFACE IMPORTED GLOBAL)
target_include_directories(deps::boringssl SYSTEM BEFORE INTERFACE ${BORINGSSL_INCLUDE_DIR})
target_link_libraries(deps::boringssl INTERFACE ${BORINGSSL_LIB_DIR}/libssl.so ${BORINGSSL_LIB_DIR}/libcrypto.so)
target_link_options(deps::boringssl INTERFACE "LINKER:-rpath,${BORINGSSL_LIB_DIR}")

set(_ng ${VARDA_DEPS_DIR}/ngtcp2)
if(NOT EXISTS ${_ng}/lib/libngtcp2_static.a)
  message(FATAL_ERROR "ngtcp2 not built: run scripts/deps.sh ${CMAKE_BINARY_DIR}")
endif()
add_library(deps::ngtcp2 STATIC IMPORTED GLOBAL)
set_target_properties(deps::ngtcp2 PROPERTIES IMPORTED_LOCATION ${_ng}/lib/libngtcp2_static.a
  INTERFACE_INCLUDE_DIRECTORIES ${_ng}/include INTERFACE_COMPILE_DEFINITIONS NGTCP2_STATICLIB)
add_library(deps::ngtcp2_crypto STATIC IMPORTED GLOBAL)
set_target_properties(deps::ngtcp2_crypto PROPERTIES IMPORTED_LOCATION ${_ng}/lib/libngtcp2_crypto_boringssl_static.a)
target_link_libraries(deps::ngtcp2_crypto INTERFACE deps::ngtcp2 deps::boringssl)

set(_ldns ${VARDA_DEPS_DIR}/ldns)
if(NOT EXISTS ${_ldns}/lib/libldns.a)
  message(FATAL_ERROR "ldns not built: run scripts/deps.sh ${CMAKE_BINARY_DIR}")
endif()
add_library(deps::ldns STATIC IMPORTED GLOBAL)
set_target_properties(deps::ldns PROPERTIES IMPORTED_LOCATION ${_ldns}/lib/libldns.a
  INTERFACE_INCLUDE_DIRECTORIES ${_ldns}/include)

find_package(GTest REQUIRED)
if(VARDA_BENCH)
  find_package(benchmark REQUIRED)
endif()

find_program(PYTHON3 python3 REQUIRED)

set_property(GLOBAL PROPERTY VARDA_BORINGSSL_TARGETS "")
function(varda_uses_boringssl target)
  set_property(GLOBAL APPEND PROPERTY VARDA_BORINGSSL_TARGETS ${target})
endfunction()
