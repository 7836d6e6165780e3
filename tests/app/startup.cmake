# End-to-end runs of the real program, each in a home of its own.
add_library(tp_playerrun STATIC ${CMAKE_CURRENT_LIST_DIR}/playerrun.cpp ${CMAKE_CURRENT_LIST_DIR}/playerrun.h)
target_link_libraries(tp_playerrun PUBLIC tp_common tp_testsupport Qt6::Core Qt6::Sql)
target_compile_definitions(tp_playerrun PRIVATE TP_PLAYER_BIN="$<TARGET_FILE:talven-player>")
add_dependencies(tp_playerrun talven-player)

tp_add_test(tst_startup SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_startup.cpp LIBS tp_playerrun
    LABELS app e2e TIMEOUT 180 XVFB DBUS PULSE)
tp_add_test(tst_playthrough SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_playthrough.cpp LIBS tp_playerrun
    LABELS app e2e TIMEOUT 240 XVFB DBUS PULSE)
