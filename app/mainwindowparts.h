#pragma once

// The components the window's regions use, for the window's own .cpp files.
#include "app/mainwindow.h"
#include "app/coverlabel.h"
#include "app/notifier.h"
#include "app/playlistmodel.h"
#include "app/statusstack.h"
#include "app/toastarea.h"
#include "library/musiclibrary.h"
#include "playback/metadataprobe.h"
#include "playback/playercontroller.h"
#include "playback/shaderart.h"
#include "remote/importer.h"
#include "remote/subsonicclient.h"
#include "remote/ytdlpmanager.h"
#include "sources/mediasources.h"
#include "sources/remoteresolver.h"

// Set by app/CMakeLists.txt while the media session is still to come: a
// compile flag, unlike a test for the header, also renews cached objects.
#if TP_HAVE_PRESENCE
#include "integration/discordpresence.h"
#include "integration/mediasession.h"
#endif
