/*
 * Checks that Notifier::notify shows a toast in the window when neither a notification service nor
 * a tray can take the message. The set-up first confirms which of the two environments the run
 * has; if a check fails there, Qt Test runs none of the rows. Each row then sends one message and
 * compares the label's text.
 */
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLabel>
#include <QSystemTrayIcon>
#include <QTest>

#include "app/notifier.h"
#include "app/toastarea.h"

// Run twice: on a session bus where nothing serves (or can be started to
// serve) notifications, and with no session bus at all. Neither has a tray.
class TestNotifierFallback : public QObject
{
    Q_OBJECT

private:
    QWidget window;

private slots:
    void initTestCase()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        // The variable tells the two runs apart: set means the bus must be reachable, unset means
        // it must not be.
        if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) {
            QVERIFY(bus.isConnected());
            const QString name = QStringLiteral("org.freedesktop.Notifications");
            QVERIFY(!bus.interface()->isServiceRegistered(name));
            QVERIFY(!bus.interface()->activatableServiceNames().value().contains(name));
        } else {
            QVERIFY(!bus.isConnected());
        }
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        window.resize(400, 300);
        new ToastArea(&window);
    }

    void toastInstead_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("shown");
        QTest::newRow("empty body: the title alone") << "Import complete" << "" << "Import complete";
        QTest::newRow("title, dash and body") << "Import failed" << "yt-dlp said <no>"
                                              << "Import failed — yt-dlp said <no>";
    }
    void toastInstead()
    {
        QFETCH(QString, title);
        QFETCH(QString, body);
        QFETCH(QString, shown);
        Notifier::notify(title, body);
        QWidget* toast = nullptr;
        // Assigns inside the condition, so the retries end with toast pointing at the widget
        // found.
        QTRY_VERIFY((toast = window.findChild<QWidget*>(QStringLiteral("toast"))));
        auto* label = toast->findChild<QLabel*>();
        QCOMPARE(label->text(), shown);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(qApp->findChildren<QSystemTrayIcon*>().isEmpty());
        // Otherwise the next row would find this toast and compare its old text.
        delete toast;
    }
};

QTEST_MAIN(TestNotifierFallback)
#include "tst_notifierfallback.moc"
