// The real talven-player binary with a Subsonic server configured and a
// secret store on the session bus that takes every call and never answers:
// start-up, auto-play and the desktop's calls go on as without a store.
#include <QElapsedTimer>
#include <QtTest>

#include <cstdio>

#include "tests/app/playerrun.h"
#include "tests/support/audiofiles.h"
#include "tests/support/hungsecretstore.h"
#include "tests/support/testsupport.h"

class StalledStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void startUpNeverWaitsForTheStore();
};

void StalledStoreTest::startUpNeverWaitsForTheStore()
{
    PlayerRun run(QStringLiteral("stalledstore"));
    QVERIFY(testsupport::makeAudio(run.musicDir() + QStringLiteral("/a.flac"),
                                   {{QStringLiteral("title"), QStringLiteral("Alder")}}, 30.0));
    run.setFolders({run.musicDir()});
    // Scanned once beforehand, so that auto-play has a track at once.
    run.setEnv(QStringLiteral("TP_SCAN_QUIT"), QStringLiteral("1"));
    QVERIFY(run.start());
    QVERIFY2(run.waitForExit(60000), run.output().constData());
    QCOMPARE(run.exitCode(), 0);
    run.unsetEnv(QStringLiteral("TP_SCAN_QUIT"));

    // A server whose password would be in the store.
    run.setSetting(QStringLiteral("subsonic/servers/size"), 1);
    run.setSetting(QStringLiteral("subsonic/servers/1/id"), QStringLiteral("attic"));
    run.setSetting(QStringLiteral("subsonic/servers/1/name"), QStringLiteral("Attic"));
    run.setSetting(QStringLiteral("subsonic/servers/1/url"), QStringLiteral("http://127.0.0.1:9"));
    run.setSetting(QStringLiteral("subsonic/servers/1/user"), QStringLiteral("carol"));
    run.setSetting(QStringLiteral("ui/autoPlay"), true);

    testsupport::HungSecretStore store{QStringLiteral(HUNGSECRETS)};
    QVERIFY(store.start());

    QElapsedTimer clock;
    clock.start();
    QVERIFY(run.start());
    // Every answer timed from the call: the longest is how long the
    // window kept the desktop waiting once it was on the bus.
    qint64 onBus = -1;
    qint64 playing = -1;
    qint64 longest = 0;
    while (clock.elapsed() < 15000 && (playing < 0 || clock.elapsed() < onBus + 6000)) {
        const qint64 asked = clock.elapsed();
        const QString status = playerbus::property(QStringLiteral("PlaybackStatus"));
        const qint64 took = clock.elapsed() - asked;
        if (!status.isEmpty() && onBus < 0)
            onBus = asked;
        if (onBus >= 0)
            longest = qMax(longest, took);
        if (playing < 0 && status == QLatin1String("(<'Playing'>,)"))
            playing = clock.elapsed();
        QTest::qWait(20);
    }
    std::fprintf(stderr,
                 "secret store never answering: on the bus after %lld ms, playing after %lld ms, longest "
                 "MPRIS answer %lld ms\n",
                 static_cast<long long>(onBus), static_cast<long long>(playing), static_cast<long long>(longest));
    QVERIFY2(onBus >= 0, run.output().constData());
    QVERIFY2(playing >= 0, run.output().constData());
    // The store's own wait is 5 s; a window that waited for it once shows
    // here as one answer (or the start) late by that much.
    QVERIFY2(longest < 1500, qPrintable(QString::number(longest)));
    QVERIFY2(playing < 4000, qPrintable(QString::number(playing)));

    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
    QCOMPARE(run.exitCode(), 0);
}

QTEST_GUILESS_MAIN(StalledStoreTest)
#include "tst_stalledstore.moc"
