tp_add_test(tst_spectrumanalyzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_spectrumanalyzer.cpp LIBS tp_playback LABELS playback)
