# Imports and Subsonic syncs through the window in process: a stub yt-dlp,
# the loopback Subsonic stand-in (passwords in a private secret store) and a
# real notification service (dunst, which needs an X server) on the bus.
tp_add_test(tst_mainwindowimports SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_mainwindowimports.cpp LIBS tp_app
    LABELS app TIMEOUT 300 DBUS KEYRING XVFB)
