# The Playlists tab, the queue menus and the queue cache, in process.
if(TARGET tp_app AND EXISTS ${PROJECT_SOURCE_DIR}/playback/playercontroller.h
   AND EXISTS ${PROJECT_SOURCE_DIR}/app/playlistmodel.h)
    tp_add_test(tst_playlists SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_playlists.cpp LIBS tp_app
        LABELS app TIMEOUT 240 DBUS)
endif()

# The queue cache of the real program, flushed at an MPRIS Quit (tp_playerrun
# comes from startup.cmake; a link name is resolved when all are read).
if(TARGET talven-player AND EXISTS ${PROJECT_SOURCE_DIR}/integration/mediasession.h)
    tp_add_test(tst_queuecache SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_queuecache.cpp LIBS tp_playerrun
        LABELS app e2e TIMEOUT 180 XVFB DBUS PULSE)
endif()
