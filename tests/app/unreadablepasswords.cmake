# The real program when the Subsonic passwords cannot be read: no secret
# store on the bus, or one that never answers (the test runs itself on a bus
# of its own). The window's start-up, in process, on the same bus.
tp_add_test(tst_unreadablepasswords SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_unreadablepasswords.cpp LIBS tp_playerrun tp_app
    LABELS app e2e TIMEOUT 240 XVFB PULSE)
target_compile_definitions(tst_unreadablepasswords PRIVATE HUNGSECRETS="$<TARGET_FILE:hungsecrets>"
    NOSERVICES_CONF="${CMAKE_CURRENT_LIST_DIR}/noservices.conf")
add_dependencies(tst_unreadablepasswords hungsecrets)
