# The kernel route table and the interface lookup; the Linux backing speaks rtnetlink.
add_library(nm_route_table STATIC
  ${CMAKE_CURRENT_LIST_DIR}/route_change_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/route_table_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/route_message_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/boot_id_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_interface.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_interface_linux.cpp)
target_link_libraries(nm_route_table PUBLIC nm_route plugin_lib Threads::Threads
                      PRIVATE PkgConfig::MNL)
wm_warnings(nm_route_table)

wm_unit_test(nm_route_table_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/route_change_channel_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/route_message_linux_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/network_interface_test.cpp
  LIBS nm_route_table PkgConfig::MNL)

# Kernel routes in a private network namespace; skipped when not root.
if(BUILD_TESTING)
  add_executable(nm_route_table_ns_test
    ${CMAKE_CURRENT_LIST_DIR}/route_table_linux_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network_interface_linux_test.cpp)
  wm_warnings(nm_route_table_ns_test)
  target_link_libraries(nm_route_table_ns_test PRIVATE nm_route_table nlohmann_json::nlohmann_json
                        GTest::gtest)
  add_test(NAME nm_route_table_ns
           COMMAND ${PROJECT_SOURCE_DIR}/tests/nsrun.sh $<TARGET_FILE:nm_route_table_ns_test>)
  set_tests_properties(nm_route_table_ns PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

if(WM_FUZZ)
  add_executable(route_message_fuzz ${CMAKE_CURRENT_LIST_DIR}/route_message_linux_fuzz.cpp)
  target_compile_options(route_message_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(route_message_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(route_message_fuzz PRIVATE nm_route_table PkgConfig::MNL)
endif()
