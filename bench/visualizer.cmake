# Frame time and CPU per shader; run under an X server (xvfb-run).
add_executable(visualizer_bench ${CMAKE_CURRENT_SOURCE_DIR}/visualizer_bench.cpp)
target_link_libraries(visualizer_bench PRIVATE tp_common tp_visualizer)
# The real program's CPU while it plays, with the embedded visualizer off and
# on; run inside tests/support/runtest --xvfb --dbus --pulse.
add_executable(playcpu_bench ${CMAKE_CURRENT_SOURCE_DIR}/playcpu_bench.cpp)
target_link_libraries(playcpu_bench PRIVATE tp_common tp_playerrun Qt6::Test)
# The whole main window's CPU with the embedded visualizer and with the
# pop-out window; run inside tests/support/runtest --xvfb --dbus.
add_executable(vizwindow_bench ${CMAKE_CURRENT_SOURCE_DIR}/vizwindow_bench.cpp)
target_link_libraries(vizwindow_bench PRIVATE tp_common tp_app)
