# Start-up of the real program, under Xvfb, with a library of N stored tracks.
add_executable(startup_bench startup_bench.cpp)
target_link_libraries(startup_bench PRIVATE tp_common tp_library tp_testsupport)
target_compile_definitions(startup_bench PRIVATE TP_PLAYER_BIN="$<TARGET_FILE:talven-player>")
add_dependencies(startup_bench talven-player)
