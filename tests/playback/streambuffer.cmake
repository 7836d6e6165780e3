tp_add_test(tst_streambuffer SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_streambuffer.cpp LIBS tp_playback LABELS playback)
