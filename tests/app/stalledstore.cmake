# The real program with a secret store that never answers on the test's bus.
tp_add_test(tst_stalledstore SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_stalledstore.cpp LIBS tp_playerrun
    LABELS app e2e TIMEOUT 180 XVFB DBUS PULSE)
target_compile_definitions(tst_stalledstore PRIVATE HUNGSECRETS="$<TARGET_FILE:hungsecrets>")
add_dependencies(tst_stalledstore hungsecrets)
