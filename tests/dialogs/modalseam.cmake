tp_add_test(tst_modalseam LIBS tp_dialogs LABELS dialogs)
