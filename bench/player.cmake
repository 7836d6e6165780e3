# Player: queue intake over a large library, and GUI-thread events while playing.
add_executable(player_bench ${CMAKE_CURRENT_LIST_DIR}/player_bench.cpp)
target_link_libraries(player_bench PRIVATE tp_common tp_playback tp_testsupport)
