tp_add_test(tst_queueplanner SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_queueplanner.cpp LIBS tp_playback LABELS playback)
