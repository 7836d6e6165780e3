tp_add_test(tst_tracklistmodel LIBS tp_dialogs LABELS dialogs)
