tp_add_test(tst_playlisteditor LIBS tp_dialogs LABELS dialogs)
