tp_add_test(tst_metadataprobe SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_metadataprobe.cpp LIBS tp_playback
    LABELS playback)
