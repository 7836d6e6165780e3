# Real playback on a PulseAudio null sink; the monitor is recorded with parec.
tp_add_test(tst_mediaengine SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_mediaengine.cpp LIBS tp_playback
    LABELS playback PULSE TIMEOUT 240)
