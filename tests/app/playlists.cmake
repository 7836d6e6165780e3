# The Playlists tab, the queue menus and the queue cache, in process.
tp_add_test(tst_playlists SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_playlists.cpp LIBS tp_app
    LABELS app TIMEOUT 240 DBUS)

# The queue cache of the real program, flushed at an MPRIS Quit (tp_playerrun
# comes from startup.cmake; a link name is resolved when all are read).
tp_add_test(tst_queuecache SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_queuecache.cpp LIBS tp_playerrun
    LABELS app e2e TIMEOUT 180 XVFB DBUS PULSE)
