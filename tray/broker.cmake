# The tray's per-user broker stream, its support archive request, its about window and page, and
# their tests.
add_library(wm_tray_broker STATIC ${CMAKE_CURRENT_LIST_DIR}/broker_client.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tmb_stream.cpp ${CMAKE_CURRENT_LIST_DIR}/archive_request.cpp
            ${CMAKE_CURRENT_LIST_DIR}/about_window.cpp)
target_link_libraries(wm_tray_broker PUBLIC desktop_core wm_window_shell)
wm_warnings(wm_tray_broker)

wm_unit_test(tray_broker_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/broker_test.cpp
             LIBS wm_tray_broker standin_shell_lib)

add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/page)
