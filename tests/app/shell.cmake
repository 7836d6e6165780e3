tp_add_test(tst_trackkeys LIBS tp_app LABELS app)
tp_add_test(tst_playlistmodel LIBS tp_app LABELS app)
tp_add_test(tst_shellwidgets LIBS tp_app LABELS app)
