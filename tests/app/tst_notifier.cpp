/*
 * Sends desktop notifications through Notifier::notify and checks what reaches the session bus and
 * what the window shows instead when no answer comes. Two of the tests put a fake service on the
 * bus, with a thread and connection of its own, so its silence cannot be confused with a busy main
 * thread; the last one uses dunst and reads the traffic with dbus-monitor. The fake and dunst need
 * the same bus name, so the fake ones release it through a scope guard even when a check fails.
 * One window with a toast area serves all the tests, and toasts left in it would upset later
 * checks.
 */
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QLabel>
#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>

#include "app/notifier.h"
#include "app/toastarea.h"
#include "core/format.h"
#include "tests/support/stallmeter.h"
#include "tests/support/testsupport.h"

#include <cstdio>

namespace {

const QString serviceName = QStringLiteral("org.freedesktop.Notifications");
const QString servicePath = QStringLiteral("/org/freedesktop/Notifications");

// A notification service on a connection and thread of its own, which can
// leave the look-up or the Notify call unanswered.
class StallingService : public QDBusVirtualObject
{
public:
    // Names the one call that gets no reply in the stall test: GetCapabilities or Notify. With
    // AtNotify the look-up is answered, so the caller goes on to send its Notify.
    enum Stall { AtLookup, AtNotify };
    explicit StallingService(Stall stall)
        : stall(stall)
    {
    }

    // Returning true tells QtDBus that the call was dealt with, so it sends no error reply of its
    // own. That is what makes a silent true a stall rather than a refusal.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() == QLatin1String("GetCapabilities")) {
            // The reply offers "body" but not "body-markup", so the stall test expects the text to
            // arrive unescaped.
            if (stall != AtLookup)
                connection.send(message.createReply(QVariant(QStringList{QStringLiteral("body")})));
            return true;
        }
        if (message.member() == QLatin1String("Notify")) {
            // Runs on the service's thread while the test polls lastNotify() from the main thread,
            // hence the lock. No reply is sent in either mode.
            QMutexLocker lock(&mutex);
            notifyArgs = message.arguments();
            return true;
        }
        return false;
    }
    QString introspect(const QString&) const override { return {}; }

    // Gives a copy taken under the lock. Before the first Notify the list is empty, and value(4)
    // on it yields an invalid variant, so callers can poll without checking the size.
    QVariantList lastNotify()
    {
        QMutexLocker lock(&mutex);
        return notifyArgs;
    }

private:
    // Set before the thread starts and constant from then on, so it is read without the mutex.
    const Stall stall;
    QMutex mutex;
    QVariantList notifyArgs;
};

QList<QWidget*> toasts(QWidget& window)
{
    QList<QWidget*> out;
    // isHidden() is true for widgets hidden explicitly, so a toast counts even if the window
    // itself is not on screen.
    for (QWidget* w : window.findChildren<QWidget*>(QStringLiteral("toast")))
        if (!w->isHidden())
            out << w;
    return out;
}

} // namespace

class TestNotifier : public QObject
{
    Q_OBJECT

private:
    // Built after the QApplication that QTEST_MAIN creates, and kept for the whole run.
    QWidget window;

private slots:
    void initTestCase()
    {
        // This name comes back as the first argument of Notify in notifyReachesService().
        QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        // With a system tray the fallback might go there, and the toast checks below would not
        // hold.
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        window.resize(500, 400);
        new ToastArea(&window);
        window.show();
    }

    // A service that never answers must not hold the window: the call
    // returns at once and the event loop keeps running. An unanswered
    // look-up counts as no service after the bound, so the toast shows the
    // message; an unanswered Notify reached the service, so nothing else.
    void stalledServiceNeverHoldsTheWindow_data()
    {
        QTest::addColumn<int>("stall");
        QTest::addColumn<bool>("toast");
        QTest::newRow("look-up never answered") << int(StallingService::AtLookup) << true;
        QTest::newRow("Notify never answered") << int(StallingService::AtNotify) << false;
    }
    void stalledServiceNeverHoldsTheWindow()
    {
        QFETCH(int, stall);
        QFETCH(bool, toast);
        QThread serviceThread;
        serviceThread.setObjectName(QStringLiteral("stallingService"));
        StallingService service{StallingService::Stall(stall)};
        service.moveToThread(&serviceThread);
        serviceThread.start();
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stalling"));
        // Declared after the service and its thread, so it runs before either is destroyed: the
        // name and path go first, then the thread is ended and waited for. Destroying a running
        // QThread would abort the program.
        const auto cleanup = qScopeGuard([&] {
            bus.unregisterService(serviceName);
            bus.unregisterObject(servicePath);
            QDBusConnection::disconnectFromBus(QStringLiteral("stalling"));
            serviceThread.quit();
            serviceThread.wait();
            // The next data row expects to start without toasts.
            qDeleteAll(toasts(window));
        });
        QVERIFY(bus.registerVirtualObject(servicePath, &service));
        QVERIFY(bus.registerService(serviceName));

        // Created before the call, so both notify() and the wait after it fall within the
        // measurement.
        testsupport::StallMeter meter;
        QElapsedTimer timer;
        timer.start();
        Notifier::notify(QStringLiteral("Import failed"), QStringLiteral("a <b>b</b> & c"));
        const qint64 took = timer.elapsed();
        QVERIFY2(took < 200, qPrintable(QString::number(took)));

        if (toast) {
            QTRY_COMPARE_WITH_TIMEOUT(toasts(window).size(), 1, Notifier::replyTimeoutMs + 5000);
            // A toast that comes much earlier than the bound would mean the look-up was given up
            // without waiting; 200 ms are allowed for timer inaccuracy.
            QVERIFY2(timer.elapsed() >= Notifier::replyTimeoutMs - 200, qPrintable(QString::number(timer.elapsed())));
            QCOMPARE(toasts(window).at(0)->findChild<QLabel*>()->text(),
                     QStringLiteral("Import failed — a <b>b</b> & c"));
        } else {
            // A service without body markup gets the body as it is.
            QTRY_COMPARE(service.lastNotify().value(4).toString(), QStringLiteral("a <b>b</b> & c"));
            // Past the bound of the unanswered call: still no fallback.
            QTest::qWait(Notifier::replyTimeoutMs + 300);
            QVERIFY(toasts(window).isEmpty());
        }
        const qint64 longest = meter.longestMs();
        std::fprintf(stderr, "stalled notification service: notify() %lld ms, longest event-loop stall %lld ms\n",
                     static_cast<long long>(took), static_cast<long long>(longest));
        QVERIFY2(longest < 500, qPrintable(QString::number(longest)));
    }

    // A title or a message from outside may be any length: the service gets
    // its beginning, cut as the window cuts it.
    void hugeTextIsCutBeforeItIsSent_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        const QString huge(1000000, QLatin1Char('h'));
        // Each row makes one of the two texts a million characters long and leaves the other
        // short, so both limits are tested separately.
        QTest::newRow("summary") << huge << QStringLiteral("12 tracks");
        QTest::newRow("body") << QStringLiteral("Now playing") << huge;
    }
    void hugeTextIsCutBeforeItIsSent()
    {
        QFETCH(QString, title);
        QFETCH(QString, body);
        QThread serviceThread;
        serviceThread.setObjectName(QStringLiteral("recordingService"));
        // AtNotify answers the look-up, so the Notify call is sent and recorded; its missing reply
        // does not matter here.
        StallingService service{StallingService::AtNotify};
        service.moveToThread(&serviceThread);
        serviceThread.start();
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("recording"));
        const auto cleanup = qScopeGuard([&] {
            bus.unregisterService(serviceName);
            bus.unregisterObject(servicePath);
            QDBusConnection::disconnectFromBus(QStringLiteral("recording"));
            serviceThread.quit();
            serviceThread.wait();
        });
        QVERIFY(bus.registerVirtualObject(servicePath, &service));
        QVERIFY(bus.registerService(serviceName));

        Notifier::notify(title, body);
        QTRY_VERIFY(!service.lastNotify().isEmpty());
        const QVariantList args = service.lastNotify();
        // Notify's arguments start with application name, replaced id and icon, which puts the
        // summary at index 3 and the body at 4.
        const QString sentTitle = args.value(3).toString();
        const QString sentBody = args.value(4).toString();
        QVERIFY2(sentTitle.size() <= maxShownChars + 1, qPrintable(QString::number(sentTitle.size())));
        QVERIFY2(sentBody.size() <= maxShownChars + 1, qPrintable(QString::number(sentBody.size())));
        // For a short text left(100) is the whole of it, so "12 tracks" has to arrive complete.
        QVERIFY(sentTitle.startsWith(title.left(100)));
        QVERIFY(sentBody.startsWith(body.left(100)));
    }

    // The real notification service, with dbus-monitor reading the calls off
    // the bus.
    void notifyReachesService()
    {
        QProcess monitor;
        monitor.setProcessChannelMode(QProcess::MergedChannels);
        monitor.start(QStringLiteral("dbus-monitor"),
                      {QStringLiteral("--session"),
                       QStringLiteral("type='method_call',interface='org.freedesktop.Notifications',member='Notify'")});
        QVERIFY(monitor.waitForStarted(5000));
        // readAll() drains the process, so the output is gathered here and searched as a whole; a
        // match may span two reads.
        QByteArray seen;
        auto read = [&] {
            seen += monitor.readAll();
            return seen;
        };
        // dbus-monitor prints NameLost once it has become a monitor.
        QTRY_VERIFY_WITH_TIMEOUT(read().contains("member=NameLost"), 10000);

        QProcess dunst;
        dunst.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        dunst.start(QStringLiteral("dunst"), {});
        QVERIFY(dunst.waitForStarted(5000));
        // Without this wait notify() could run before dunst owns the name and find no service.
        QTRY_VERIFY_WITH_TIMEOUT(QDBusConnection::sessionBus().interface()->isServiceRegistered(serviceName), 10000);

        Notifier::notify(QStringLiteral("Import complete"), QStringLiteral("Tom & <b>Jerry</b> (12 tracks)"));
        // The second call shows an empty body and, as output comes in order, proves that the first
        // call has been printed completely.
        Notifier::notify(QStringLiteral("marker"), QString());
        QTRY_COMPARE_WITH_TIMEOUT(testsupport::notifyCalls(read()).size(), 2, 10000);

        const QList<QStringList> calls = testsupport::notifyCalls(seen);
        // The service reads markup, so the body arrives escaped.
        const QStringList expected{
            QStringLiteral("string \"Talven Player\""),
            QStringLiteral("uint32 0"),
            QStringLiteral("string \"\""),
            QStringLiteral("string \"Import complete\""),
            QStringLiteral("string \"Tom &amp; &lt;b&gt;Jerry&lt;/b&gt; (12 tracks)\""),
            QStringLiteral("array ["),
            QStringLiteral("]"),
            QStringLiteral("array ["),
            QStringLiteral("]"),
            QStringLiteral("int32 5000"),
        };
        QCOMPARE(calls.at(0), expected);
        QCOMPARE(calls.at(1).value(3), QStringLiteral("string \"marker\""));
        QCOMPARE(calls.at(1).value(4), QStringLiteral("string \"\""));

        // Neither fallback was used.
        QCoreApplication::processEvents();
        // Pending events have just been handled, so a fallback already queued would be visible by
        // now.
        QVERIFY(toasts(window).isEmpty());
        QVERIFY(qApp->findChildren<QSystemTrayIcon*>().isEmpty());

        dunst.terminate();
        monitor.terminate();
        QVERIFY(dunst.waitForFinished(5000));
        QVERIFY(monitor.waitForFinished(5000));
    }
};

QTEST_MAIN(TestNotifier)
#include "tst_notifier.moc"
