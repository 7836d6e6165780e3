tp_add_test(tst_mprisrun SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_mprisrun.cpp LIBS tp_playerrun Qt6::DBus
    LABELS app e2e TIMEOUT 240 XVFB DBUS PULSE)
