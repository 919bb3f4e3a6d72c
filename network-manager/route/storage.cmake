# Route records in the shell's storage.
add_library(nm_storage STATIC route_record.cpp route_storage.cpp)
target_include_directories(nm_storage PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(nm_storage PUBLIC nm_route nm_client plugin_lib wm_common)
wm_warnings(nm_storage)

wm_unit_test(route_storage_test
  SOURCES route_record_test.cpp route_storage_test.cpp
  LIBS nm_storage)

if(WM_FUZZ)
  foreach(name route_table_fuzz route_owner_fuzz)
    add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  endforeach()
  target_link_libraries(route_table_fuzz PRIVATE nm_storage)
  target_link_libraries(route_owner_fuzz PRIVATE nm_storage)
endif()
