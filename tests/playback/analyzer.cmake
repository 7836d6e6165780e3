tp_add_test(tst_bandanalyzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_bandanalyzer.cpp LIBS tp_playback LABELS playback)
