# Tags of any length on the real program: its window, its log and its bus
# answers (tp_playerrun comes from startup.cmake).
tp_add_test(tst_outsidetext SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_outsidetext.cpp LIBS tp_playerrun
    LABELS app e2e TIMEOUT 180 XVFB DBUS PULSE)
