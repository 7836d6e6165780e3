# The real binary's factory reset, pressed through the settings dialog:
# against a keyring, no secret store, a store that never answers, and a
# reset killed mid-erase that the next start finishes.
tp_add_test(tst_resetrun SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_resetrun.cpp LIBS tp_playerrun tp_app Qt6::Test
    LABELS app e2e TIMEOUT 300 XVFB DBUS KEYRING PULSE)
target_compile_definitions(tst_resetrun PRIVATE NOSERVICES_CONF="${CMAKE_CURRENT_LIST_DIR}/noservices.conf")
target_compile_definitions(tst_resetrun PRIVATE HUNGSECRETS="$<TARGET_FILE:hungsecrets>")
add_dependencies(tst_resetrun hungsecrets)
