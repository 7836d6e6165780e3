# The main window in process, with its real library thread and player.
tp_add_test(tst_mainwindow SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_mainwindow.cpp LIBS tp_app
    LABELS app TIMEOUT 240 DBUS)
