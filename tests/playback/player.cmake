tp_add_test(tst_playercontroller SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_playercontroller.cpp LIBS tp_playback LABELS playback)
tp_add_test(tst_playerrecovery SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_playerrecovery.cpp LIBS tp_playback
    LABELS playback PULSE TIMEOUT 240)
