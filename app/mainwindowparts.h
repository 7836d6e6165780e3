#pragma once

// The components the window's regions use, for the window's own .cpp files.
#include "app/mainwindow.h"
#include "library/musiclibrary.h"
#include "remote/importer.h"
#include "remote/subsonicclient.h"
#include "remote/ytdlpmanager.h"
#include "sources/mediasources.h"
#include "sources/remoteresolver.h"

#if __has_include("app/statusstack.h") && __has_include("app/playlistmodel.h") && __has_include("app/coverlabel.h") \
    && __has_include("app/toastarea.h") && __has_include("app/notifier.h")
#define TP_HAVE_SHELL 1
#include "app/coverlabel.h"
#include "app/notifier.h"
#include "app/playlistmodel.h"
#include "app/statusstack.h"
#include "app/toastarea.h"
#else
#define TP_HAVE_SHELL 0
#endif

#if __has_include("playback/playercontroller.h")
#define TP_HAVE_PLAYER 1
#include "playback/playercontroller.h"
#else
#define TP_HAVE_PLAYER 0
#endif

#if __has_include("playback/metadataprobe.h")
#define TP_HAVE_PROBE 1
#include "playback/metadataprobe.h"
#else
#define TP_HAVE_PROBE 0
#endif

#if __has_include("playback/shaderart.h")
#define TP_HAVE_VISUALIZER 1
#include "playback/shaderart.h"
#else
#define TP_HAVE_VISUALIZER 0
#endif

#if __has_include("integration/mediasession.h") && __has_include("integration/discordpresence.h")
#define TP_HAVE_PRESENCE 1
#include "integration/discordpresence.h"
#include "integration/mediasession.h"
#else
#define TP_HAVE_PRESENCE 0
#endif
