/*
 * Tells D-Bus clients what the application is and can do, through fixed property values, and lets
 * them bring up its window or end it. Only raising needs the controller, which supplies the
 * window.
 */
#pragma once

#include <QDBusAbstractAdaptor>
#include <QStringList>

class MprisController;

// The MPRIS 2 root interface: identity, raise and quit.
class MprisRootAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ canQuit)
    Q_PROPERTY(bool CanRaise READ canRaise)
    Q_PROPERTY(bool HasTrackList READ hasTrackList)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QStringList SupportedUriSchemes READ supportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ supportedMimeTypes)

public:
    explicit MprisRootAdaptor(MprisController* controller);

    bool canQuit() const { return true; }
    bool canRaise() const { return true; }
    bool hasTrackList() const { return false; }
    QString identity() const;
    QStringList supportedUriSchemes() const;
    QStringList supportedMimeTypes() const;

public slots:
    // Does nothing without a target window; otherwise it shows and raises the window before asking
    // for activation.
    void Raise();
    void Quit();

private:
    MprisController* controller;
};
