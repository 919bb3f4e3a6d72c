# The kernel route table and the interface lookup; the Linux backing speaks rtnetlink.
add_library(nm_route_table STATIC
  ${CMAKE_CURRENT_LIST_DIR}/route_change_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/route_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/route_table_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/route_message_linux.cpp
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
