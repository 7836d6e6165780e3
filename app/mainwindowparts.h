#pragma once

// The components the window's regions use, for the window's own .cpp files.
#include "app/mainwindow.h"
#include "app/coverlabel.h"
#include "app/notifier.h"
#include "app/playlistmodel.h"
#include "app/statusstack.h"
#include "app/toastarea.h"
#include "integration/discordpresence.h"
#include "integration/mediasession.h"
#include "library/musiclibrary.h"
#include "playback/metadataprobe.h"
#include "playback/playercontroller.h"
#include "playback/shaderart.h"
#include "remote/importer.h"
#include "remote/subsonicclient.h"
#include "remote/ytdlpmanager.h"
#include "sources/mediasources.h"
#include "sources/remoteresolver.h"

class QAction;
class QMenu;

// Adds a menu entry for a stored playlist: its name cut to a few dozen
// characters, the whole name in the entry's tool tip.
QAction* addPlaylistEntry(QMenu* menu, const QString& name);
