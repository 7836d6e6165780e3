/*
 * Checks that the MPRIS Raise method, called by gdbus from a child process, restores and activates
 * a minimised window. The session is created without a player, with only the window to act on.
 */
#include <QApplication>
#include <QProcess>
#include <QTest>
#include <QWidget>

#include "integration/mediasession.h"
#include "integration/mpriscontroller.h"

// Raise through the bus brings a minimised window back and activates it.
class TestMprisRaise : public QObject
{
    Q_OBJECT

private slots:
    void raiseRestoresAndActivates()
    {
        QWidget window;
        window.setObjectName(QStringLiteral("mainWindow"));
        window.resize(300, 200);
        QWidget other;
        other.setObjectName(QStringLiteral("otherWindow"));
        other.resize(200, 100);

        auto* session = qobject_cast<MprisController*>(MediaSession::create(nullptr, &window, &window));
        QVERIFY(session);
        QCOMPARE(session->busName(), QStringLiteral("org.mpris.MediaPlayer2.zerurorerori"));

        window.showMinimized();
        other.show();
        // A second active window makes sure that the first one isn't active beforehand, so its
        // later activation must come from Raise.
        other.activateWindow();
        QTRY_VERIFY(other.isActiveWindow());
        QVERIFY(window.isMinimized());

        QProcess gdbus;
        gdbus.start(QStringLiteral("gdbus"),
                    {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                     session->busName(), QStringLiteral("--object-path"), QStringLiteral("/org/mpris/MediaPlayer2"),
                     QStringLiteral("--method"), QStringLiteral("org.mpris.MediaPlayer2.Raise")});
        // Waits with a running event loop, since the call is answered in this process.
        QTRY_COMPARE_WITH_TIMEOUT(gdbus.state(), QProcess::NotRunning, 15000);
        QCOMPARE(gdbus.exitCode(), 0);

        // The window manager may act after the reply, so state and activation are retried.
        QTRY_VERIFY(!window.isMinimized());
        QVERIFY(window.isVisible());
        QTRY_VERIFY(window.isActiveWindow());
    }
};

QTEST_MAIN(TestMprisRaise)
#include "tst_mprisraise.moc"
