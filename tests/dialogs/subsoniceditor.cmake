# The Subsonic server editor of the settings dialog against the loopback
# Subsonic stand-in, with passwords in a private keyring.
tp_add_test(tst_subsoniceditor LIBS tp_dialogs Qt6::Network LABELS dialogs KEYRING TIMEOUT 180)
