# Frame time and CPU per shader; run under an X server (xvfb-run).
add_executable(visualizer_bench ${CMAKE_CURRENT_SOURCE_DIR}/visualizer_bench.cpp)
target_link_libraries(visualizer_bench PRIVATE tp_common tp_visualizer)
