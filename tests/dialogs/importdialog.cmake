# The URL import dialog against a stub yt-dlp set as the configured path,
# and once against the real yt-dlp reading a loopback podcast feed.
tp_add_test(tst_importdialog LIBS tp_dialogs LABELS dialogs TIMEOUT 240)
