# A helper program that drives the store from separate processes; the process
# tests start it.
add_executable(vardakit_store_helper ${CMAKE_CURRENT_SOURCE_DIR}/tests/store_helper.cpp)
target_link_libraries(vardakit_store_helper PRIVATE vardakit_core varda_warnings)
if(TARGET vardakit_store_process_test)
  add_dependencies(vardakit_store_process_test vardakit_store_helper)
endif()
