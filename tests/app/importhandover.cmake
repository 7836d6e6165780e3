# An import job's handover to its playlist on the real program, killed there
# and started again (tp_playerrun comes from startup.cmake).
tp_add_test(tst_importhandover SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_importhandover.cpp LIBS tp_playerrun
    LABELS app e2e TIMEOUT 300 XVFB DBUS)
