# Web streams from a loopback server in every shape, played by the real
# binary and heard on the null sink.
tp_add_test(tst_streamplay SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_streamplay.cpp LIBS tp_playerrun
    LABELS app e2e TIMEOUT 600 XVFB DBUS PULSE)
