# Route records in the shell's storage.
add_library(nm_storage STATIC route_record.cpp route_storage.cpp)
target_include_directories(nm_storage PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(nm_storage PUBLIC nm_route nm_client plugin_lib wm_common)
wm_warnings(nm_storage)

wm_unit_test(route_storage_test
  SOURCES route_record_test.cpp route_storage_test.cpp
  LIBS nm_storage)
