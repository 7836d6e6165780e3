tp_add_test(tst_settingsdialog LIBS tp_dialogs Qt6::GuiPrivate LABELS dialogs KEYRING PULSE TIMEOUT 180)
tp_add_test(tst_settingsytdlp LIBS tp_dialogs Qt6::Network LABELS dialogs TIMEOUT 240)
