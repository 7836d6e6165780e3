// The Subsonic tab of the settings dialog when no secret store can be
// reached: the test runs itself on a session bus of its own on which
// nothing is or can be started, so every store call is refused.
#include "dialogs/settingsdialog.h"

#include "core/settings.h"
#include "remote/subsonicclient.h"
#include "tests/support/scriptedanswers.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

#include <cstdio>
#include <vector>

#include <unistd.h>

class TestSubsonicNoStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void passwordTheStoreRefusedIsTold_data();
    void passwordTheStoreRefusedIsTold();
};

void TestSubsonicNoStore::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.isConnected());
    QVERIFY(!bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")));
}

void TestSubsonicNoStore::init()
{
    QSettings().clear();
    QSettings().sync();
}

// A password the store did not take lives in memory only: the user is
// told so in words, by the button that saved it, and it is never written
// in clear to the settings file.
void TestSubsonicNoStore::passwordTheStoreRefusedIsTold_data()
{
    QTest::addColumn<bool>("syncNow");
    QTest::newRow("OK") << false;
    QTest::newRow("Sync now") << true;
}

void TestSubsonicNoStore::passwordTheStoreRefusedIsTold()
{
    QFETCH(bool, syncNow);
    testsupport::ScriptedAnswers answers;
    answers.answer(QMessageBox::Ok);
    SettingsDialog dialog(Settings::app(), nullptr);
    auto* tabs = dialog.findChild<QTabWidget*>(QStringLiteral("settingsTabs"));
    QVERIFY(tabs);
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->tabText(i) == QLatin1String("Subsonic"))
            tabs->setCurrentIndex(i);
    dialog.findChild<QPushButton*>(QStringLiteral("addServerButton"))->click();
    QTest::keyClicks(dialog.findChild<QLineEdit*>(QStringLiteral("serverNameEdit")), QStringLiteral("Attic"));
    QTest::keyClicks(dialog.findChild<QLineEdit*>(QStringLiteral("serverUrlEdit")),
                     QStringLiteral("http://127.0.0.1:9"));
    QTest::keyClicks(dialog.findChild<QLineEdit*>(QStringLiteral("serverUserEdit")), QStringLiteral("carol"));
    QTest::keyClicks(dialog.findChild<QLineEdit*>(QStringLiteral("serverPasswordEdit")),
                     QStringLiteral("kept-in-memory"));
    QSignalSpy sync(&dialog, &SettingsDialog::subsonicSyncRequested);
    if (syncNow) {
        dialog.findChild<QPushButton*>(QStringLiteral("syncServerButton"))->click();
        QCOMPARE(sync.size(), 1);
    } else {
        dialog.accept();
    }

    QCOMPARE(answers.questions.size(), 1);
    const ModalSeam::Question& told = answers.questions.constFirst();
    QCOMPARE(told.icon, QMessageBox::Warning);
    QCOMPARE(told.title, QStringLiteral("Password not saved"));
    QVERIFY2(told.text.contains(QLatin1String("Attic"))
                 && told.text.contains(QLatin1String("until Talven Player quits")),
             qPrintable(told.text));

    // Still usable in this run, and nowhere in the file.
    const QList<SubsonicServer> stored = SubsonicClient::servers();
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.at(0).password, QStringLiteral("kept-in-memory"));
    QSettings().sync();
    QFile file(QSettings().fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("kept-in-memory"));
}

// Runs itself again under a session bus of its own with no service folders.
int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("TP_NOSTORE_BUS")) {
        qputenv("TP_NOSTORE_BUS", "1");
        const QByteArray option = QByteArray("--config-file=") + NOSERVICES_CONF;
        std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>(option.constData()),
                                const_cast<char*>("--")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("dbus-run-session", args.data());
        std::perror("dbus-run-session");
        return 2;
    }
    QApplication app(argc, argv);
    TestSubsonicNoStore test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_subsonicnostore.moc"
