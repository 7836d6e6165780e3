# Folders holding a file name that is not valid UTF-8, listed by the tree,
# the folder cover lookup and the playlist list, in process.
tp_add_test(tst_undecodablenames SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_undecodablenames.cpp LIBS tp_app
    LABELS app TIMEOUT 180 DBUS)
