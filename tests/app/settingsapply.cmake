# The main window applying the settings dialog, in process; the factory
# reset through a copy of the program's start that answers the reset
# question itself, under a display, a private bus and keyring.
tp_add_test(tst_settingsapply SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_settingsapply.cpp LIBS tp_app
    LABELS app TIMEOUT 240 DBUS PULSE KEYRING)
tp_add_test(tst_settingsreset SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_settingsreset.cpp LIBS tp_app Qt6::Test
    LABELS app e2e TIMEOUT 240 XVFB DBUS KEYRING PULSE)
target_compile_definitions(tst_settingsreset PRIVATE NOSERVICES_CONF="${CMAKE_CURRENT_LIST_DIR}/noservices.conf")
target_compile_definitions(tst_settingsreset PRIVATE HUNGSECRETS="$<TARGET_FILE:hungsecrets>")
add_dependencies(tst_settingsreset hungsecrets)
