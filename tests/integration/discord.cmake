tp_add_test(tst_discordpresence LIBS tp_integration LABELS integration TIMEOUT 180)
