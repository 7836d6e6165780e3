tp_add_test(tst_trackkeys LIBS tp_app LABELS app)
tp_add_test(tst_playlistmodel LIBS tp_app LABELS app)
tp_add_test(tst_shellwidgets LIBS tp_app LABELS app)

# Notifications: a real notification service (dunst, which needs an X server)
# on the test's private bus; then the toast fallback on a bus without any
# notification service, and with no bus at all.
tp_add_test(tst_notifier LIBS tp_app LABELS app DBUS XVFB)
tp_add_test(tst_notifierfallback LIBS tp_app LABELS app)
add_test(NAME tst_notifierfallback_noservice
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/runtest --
        dbus-run-session --config-file=${CMAKE_CURRENT_SOURCE_DIR}/noservices.conf --
        $<TARGET_FILE:tst_notifierfallback>)
set_tests_properties(tst_notifierfallback_noservice PROPERTIES
    TIMEOUT 120 LABELS app
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;QT_FORCE_STDERR_LOGGING=1")
