# Build options shared by every module.
option(VARDA_WERROR "Treat warnings as errors" OFF)
set(VARDA_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address;undefined' or 'thread'")
option(VARDA_BENCH "Build benchmarks under bench/" ON)
set(VARDA_DEPS_DIR "${CMAKE_BINARY_DIR}/deps" CACHE PATH "Where scripts/deps.sh put the source-built libraries")

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(varda_warnings INTERFACE)
target_compile_options(varda_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
  # g++ 12 at -O3 reports -Wrestrict on std::string concatenations that do not
  # overlap (a false positive of that release).
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
  # At -O3 it also takes range inserts into freshly grown vectors for overflows,
  # overreads and frees of non-heap memory; they stay warnings, not errors.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release>>:-Wno-error=stringop-overflow
    -Wno-error=stringop-overread -Wno-error=array-bounds -Wno-error=free-nonheap-object>
  $<$<BOOL:${VARDA_WERROR}>:-Werror>)

if(VARDA_SANITIZE)
  string(REPLACE ";" "," _san "${VARDA_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if("thread" IN_LIST VARDA_SANITIZE)
    # Asio's and libstdc++'s fences are not modelled by TSan; g++ warns about each use.
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=${_san})
  set(VARDA_SANITIZED ON)
endif()

# Fuzz builds (clang only): every library is compiled with coverage so the
# fuzzers see the parsers they drive, not only their own sources.
option(VARDA_FUZZ "Build libFuzzer targets (needs clang)" OFF)
if(VARDA_FUZZ)
  # clang 14 cannot emit UBSan's function-type check around coroutine frames.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Every first-party target links this: warnings and the common settings.
function(varda_target_defaults target)
  target_link_libraries(${target} PRIVATE varda_warnings)
endfunction()
