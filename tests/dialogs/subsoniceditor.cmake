# The Subsonic server editor of the settings dialog against the loopback
# Subsonic stand-in, with passwords in a private keyring.
tp_add_test(tst_subsoniceditor LIBS tp_dialogs Qt6::Network LABELS dialogs KEYRING TIMEOUT 180)
# The same tab with no secret store, or one that never answers, on a session
# bus of the test's own.
tp_add_test(tst_subsonicnostore LIBS tp_dialogs Qt6::DBus LABELS dialogs TIMEOUT 180)
target_compile_definitions(tst_subsonicnostore PRIVATE NOSERVICES_CONF="${CMAKE_SOURCE_DIR}/tests/app/noservices.conf"
    HUNGSECRETS="$<TARGET_FILE:hungsecrets>")
add_dependencies(tst_subsonicnostore hungsecrets)
