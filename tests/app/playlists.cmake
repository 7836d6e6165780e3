# The Playlists tab, the queue menus and the queue cache, in process.
if(TARGET tp_app AND EXISTS ${PROJECT_SOURCE_DIR}/playback/playercontroller.h
   AND EXISTS ${PROJECT_SOURCE_DIR}/app/playlistmodel.h)
    tp_add_test(tst_playlists SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_playlists.cpp LIBS tp_app
        LABELS app TIMEOUT 240 DBUS)
endif()
