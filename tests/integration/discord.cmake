tp_add_test(tst_discordpresence LIBS tp_integration LABELS integration TIMEOUT 180)
tp_add_test(tst_discordactivity LIBS tp_integration tp_sources LABELS integration TIMEOUT 180)
