# The library tree, its actions, track details and the visualizer in the
# window, in process; the visualizer renders only on a real X server.
if(TARGET tp_app AND TARGET tp_dialogs AND EXISTS ${PROJECT_SOURCE_DIR}/playback/playercontroller.h)
    tp_add_test(tst_librarytree SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_librarytree.cpp LIBS tp_app
        LABELS app TIMEOUT 180 DBUS)
endif()
if(TARGET tp_app AND TARGET tp_visualizer AND EXISTS ${PROJECT_SOURCE_DIR}/playback/playercontroller.h)
    tp_add_test(tst_visualizerembed SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_visualizerembed.cpp LIBS tp_app
        LABELS app TIMEOUT 180 XVFB DBUS)
endif()
