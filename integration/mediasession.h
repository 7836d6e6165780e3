#pragma once

#include <QObject>

class PlayerController;

// The player as the desktop sees it. There is one implementation, the MPRIS 2
// controller; the main window only knows this face of it.
class MediaSession : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // The window (may be null) is what a desktop "raise" brings to the front;
    // any QWidget converts, and only its slots are called, so this layer
    // needs no widgets of its own.
    static MediaSession* create(PlayerController* player, QObject* window, QObject* parent);

    // Sends the current track's metadata to the desktop again (after its
    // cover changed, for one).
    virtual void refreshMetadata() = 0;
};
