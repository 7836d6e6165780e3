# The library tree, its actions, track details and the visualizer in the
# window, in process; the visualizer renders only on a real X server.
tp_add_test(tst_librarytree SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_librarytree.cpp LIBS tp_app
    LABELS app TIMEOUT 180 DBUS)
tp_add_test(tst_visualizerembed SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_visualizerembed.cpp LIBS tp_app
    LABELS app TIMEOUT 180 XVFB DBUS)
# The real binary: a double-click in the tree plays the file (seen over MPRIS).
tp_add_test(tst_treeplay SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_treeplay.cpp LIBS tp_playerrun tp_app
    LABELS app e2e TIMEOUT 180 XVFB DBUS PULSE)
