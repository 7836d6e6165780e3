add_executable(playback_bench ${CMAKE_CURRENT_LIST_DIR}/playback_bench.cpp)
target_link_libraries(playback_bench PRIVATE tp_common tp_playback)
# Stream start: where the time goes before a slow or held stream plays.
add_executable(streamstart_bench ${CMAKE_CURRENT_LIST_DIR}/streamstart_bench.cpp)
target_link_libraries(streamstart_bench PRIVATE tp_common tp_playback tp_testsupport)
