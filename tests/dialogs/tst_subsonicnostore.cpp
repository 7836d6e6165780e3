// The Subsonic tab of the settings dialog when no secret store can be
// reached: the test runs itself on a session bus of its own on which
// nothing is or can be started, so every store call is refused, or, with
// a stand-in that owns the store's name, taken and never answered.
#include "dialogs/settingsdialog.h"

#include "core/settings.h"
#include "remote/secretstore.h"
#include "remote/subsonicclient.h"
#include "tests/support/scriptedanswers.h"
#include "tests/support/hungsecretstore.h"
#include "tests/support/stallmeter.h"
#include "tests/support/testsupport.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

#include <cstdio>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

enum class Store { Absent, NeverAnswers };
enum class Action { Ok, SyncNow, RemoveServer };

} // namespace

class TestSubsonicNoStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void storeThatDoesNotTakeItIsTold_data();
    void storeThatDoesNotTakeItIsTold();
    void credentialsInTheUrlStayOutOfTheFile_data();
    void credentialsInTheUrlStayOutOfTheFile();
    void unreadablePasswordIsToldBySyncNow_data();
    void unreadablePasswordIsToldBySyncNow();

private:
    bool startStore();
    void stopStore();
    // A dialog as the window opens it, on its Subsonic tab.
    static std::unique_ptr<SettingsDialog> openDialog(QWidget* window);

    testsupport::HungSecretStore store{QStringLiteral(HUNGSECRETS)};
};

void TestSubsonicNoStore::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.isConnected());
    QVERIFY(!testsupport::secretStoreOnBus());
    // As the window does: no password lookup waits for the store.
    SubsonicClient::loadPasswords();
}

void TestSubsonicNoStore::init()
{
    QSettings().clear();
    QSettings().sync();
}

void TestSubsonicNoStore::cleanup()
{
    stopStore();
}

bool TestSubsonicNoStore::startStore()
{
    return store.start();
}

void TestSubsonicNoStore::stopStore()
{
    if (!store.isRunning())
        return;
    store.stop();
    // Its going away ends the calls it held; until then every call fails
    // at once as the store's earlier one not answered.
    QTRY_VERIFY_WITH_TIMEOUT(!testsupport::secretStoreOnBus(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(SecretStore::read(QStringLiteral("probe"), 2000).error
                                 != QLatin1String("the secret store has not answered an earlier request yet"),
                             10000);
}

// A password the store did not take lives in memory only: the user is
// told so in words, naming the server, and it is never written in clear
// to the settings file. A server removed while the store would not let its
// password go is told too. Either way the window goes on meanwhile: the
// store is not waited for.
void TestSubsonicNoStore::storeThatDoesNotTakeItIsTold_data()
{
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("store");
    QTest::newRow("OK, no store") << int(Action::Ok) << int(Store::Absent);
    QTest::newRow("Sync now, no store") << int(Action::SyncNow) << int(Store::Absent);
    QTest::newRow("removed server, no store") << int(Action::RemoveServer) << int(Store::Absent);
    QTest::newRow("OK, store never answers") << int(Action::Ok) << int(Store::NeverAnswers);
    QTest::newRow("Sync now, store never answers") << int(Action::SyncNow) << int(Store::NeverAnswers);
    QTest::newRow("removed server, store never answers") << int(Action::RemoveServer) << int(Store::NeverAnswers);
}

void TestSubsonicNoStore::storeThatDoesNotTakeItIsTold()
{
    QFETCH(int, action);
    QFETCH(int, store);
    const bool removing = Action(action) == Action::RemoveServer;
    const QString removedId = SubsonicClient::newId();
    if (removing) {
        testsupport::writeSubsonicServer(removedId, QStringLiteral("Cellar"), QStringLiteral("http://127.0.0.1:9"),
                                         QStringLiteral("dave"));
    }
    if (Store(store) == Store::NeverAnswers)
        QVERIFY(startStore());

    testsupport::ScriptedAnswers answers;
    answers.answer(QMessageBox::Ok);
    // Opened by a window, and gone once closed, as the window does it.
    QWidget window;
    auto owned = std::make_unique<SettingsDialog>(Settings::app(), nullptr, &window);
    SettingsDialog& dialog = *owned;
    dialog.show();
    auto* tabs = dialog.findChild<QTabWidget*>(QStringLiteral("settingsTabs"));
    QVERIFY(tabs);
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->tabText(i) == QLatin1String("Subsonic"))
            tabs->setCurrentIndex(i);
    if (removing) {
        dialog.findChild<QListWidget*>(QStringLiteral("serverList"))->setCurrentRow(0);
        dialog.findChild<QPushButton*>(QStringLiteral("removeServerButton"))->click();
    } else {
        dialog.findChild<QPushButton*>(QStringLiteral("addServerButton"))->click();
        QTest::keyClicks(dialog.findChild<QLineEdit*>(QStringLiteral("serverNameEdit")), QStringLiteral("Attic"));
        QTest::keyClicks(dialog.findChild<QLineEdit*>(QStringLiteral("serverUrlEdit")),
                         QStringLiteral("http://127.0.0.1:9"));
        QTest::keyClicks(dialog.findChild<QLineEdit*>(QStringLiteral("serverUserEdit")), QStringLiteral("carol"));
        QTest::keyClicks(dialog.findChild<QLineEdit*>(QStringLiteral("serverPasswordEdit")),
                         QStringLiteral("kept-in-memory"));
    }
    QSignalSpy sync(&dialog, &SettingsDialog::subsonicSyncRequested);

    testsupport::StallMeter meter;
    if (Action(action) == Action::SyncNow) {
        dialog.findChild<QPushButton*>(QStringLiteral("syncServerButton"))->click();
        QCOMPARE(sync.size(), 1);
        // The sync it starts has the password just typed.
        QCOMPARE(SubsonicClient::server(sync.at(0).at(0).toString()).password, QStringLiteral("kept-in-memory"));
    } else {
        dialog.accept();
        owned.reset();
    }
    // Told once the store has answered or its wait ran out, over what the
    // user sees then: the dialog still open, or else the window.
    QTRY_COMPARE_WITH_TIMEOUT(answers.questions.size(), 1, SecretStore::defaultTimeoutMs + 10000);
    const qint64 stall = meter.longestMs();
    std::fprintf(stderr, "%s: longest event-loop stall %lld ms\n", QTest::currentDataTag(),
                 static_cast<long long>(stall));
    QVERIFY2(stall < 1000, qPrintable(QString::number(stall)));

    const ModalSeam::Question& told = answers.questions.constFirst();
    QCOMPARE(told.icon, QMessageBox::Warning);
    // Compared as addresses: a box over a dialog that is gone by now would
    // be one over a dangling parent.
    QVERIFY(told.parent == (owned ? static_cast<QWidget*>(owned.get()) : &window));
    const QList<SubsonicServer> stored = SubsonicClient::servers();
    if (removing) {
        QCOMPARE(told.title, QStringLiteral("Password not removed"));
        QVERIFY2(told.text.contains(QLatin1String("Cellar")), qPrintable(told.text));
        // The list is saved without it all the same.
        QVERIFY(stored.isEmpty());
        return;
    }
    QCOMPARE(told.title, QStringLiteral("Password not saved"));
    QVERIFY2(told.text.contains(QLatin1String("Attic"))
                 && told.text.contains(QLatin1String("until Talven Player quits")),
             qPrintable(told.text));

    // Still usable in this run, and nowhere in the file.
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.at(0).password, QStringLiteral("kept-in-memory"));
    QSettings().sync();
    QFile file(QSettings().fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("kept-in-memory"));
}

std::unique_ptr<SettingsDialog> TestSubsonicNoStore::openDialog(QWidget* window)
{
    auto dialog = std::make_unique<SettingsDialog>(Settings::app(), nullptr, window);
    dialog->show();
    if (auto* tabs = dialog->findChild<QTabWidget*>(QStringLiteral("settingsTabs"))) {
        for (int i = 0; i < tabs->count(); ++i)
            if (tabs->tabText(i) == QLatin1String("Subsonic"))
                tabs->setCurrentIndex(i);
    }
    return dialog;
}

// A user name and password typed into the URL never reach the settings
// file: they go into their own fields, and the password is kept as any
// typed one (here in memory only, with no store to take it).
void TestSubsonicNoStore::credentialsInTheUrlStayOutOfTheFile_data()
{
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("user");     // typed into the field
    QTest::addColumn<QString>("password"); // typed into the field
    QTest::addColumn<QString>("usedUser");
    QTest::addColumn<QString>("usedPassword");
    QTest::newRow("Sync now, fields empty")
        << int(Action::SyncNow) << "http://ali:pw-in-url@127.0.0.1:9" << "" << "" << "ali" << "pw-in-url";
    QTest::newRow("Sync now, the URL over the fields")
        << int(Action::SyncNow) << "http://ali:pw-in-url@127.0.0.1:9/music" << "bob" << "field-pw" << "ali"
        << "pw-in-url";
    QTest::newRow("Sync now, encoded password")
        << int(Action::SyncNow) << "http://ali:pw%40in-url@127.0.0.1:9" << "" << "" << "ali" << "pw@in-url";
    QTest::newRow("OK") << int(Action::Ok) << "http://ali:pw-in-url@127.0.0.1:9" << "" << "" << "ali"
                        << "pw-in-url";
}

void TestSubsonicNoStore::credentialsInTheUrlStayOutOfTheFile()
{
    QFETCH(int, action);
    QFETCH(QString, url);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, usedUser);
    QFETCH(QString, usedPassword);
    testsupport::ScriptedAnswers answers;
    answers.answer(QMessageBox::Ok);
    QWidget window;
    auto dialog = openDialog(&window);
    dialog->findChild<QPushButton*>(QStringLiteral("addServerButton"))->click();
    auto* urlEdit = dialog->findChild<QLineEdit*>(QStringLiteral("serverUrlEdit"));
    auto* userEdit = dialog->findChild<QLineEdit*>(QStringLiteral("serverUserEdit"));
    auto* passwordEdit = dialog->findChild<QLineEdit*>(QStringLiteral("serverPasswordEdit"));
    QTest::keyClicks(urlEdit, url);
    QTest::keyClicks(userEdit, user);
    QTest::keyClicks(passwordEdit, password);
    QSignalSpy sync(dialog.get(), &SettingsDialog::subsonicSyncRequested);
    const QString bare = QUrl(url).adjusted(QUrl::RemoveUserInfo).toString();
    if (Action(action) == Action::SyncNow) {
        dialog->findChild<QPushButton*>(QStringLiteral("syncServerButton"))->click();
        QCOMPARE(sync.size(), 1);
        // The fields show where they went.
        QCOMPARE(urlEdit->text(), bare);
        QCOMPARE(userEdit->text(), usedUser);
        QCOMPARE(passwordEdit->text(), usedPassword);
    } else {
        dialog->accept();
        dialog.reset();
    }
    QSettings().sync();
    QFile file(QSettings().fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    QVERIFY2(!stored.contains("ali:") && !stored.contains("pw-in-url") && !stored.contains("pw%40in-url")
                 && !stored.contains(usedPassword.toUtf8()),
             stored.constData());
    const QList<SubsonicServer> servers = SubsonicClient::servers();
    QCOMPARE(servers.size(), 1);
    QCOMPARE(servers.at(0).url, bare);
    QCOMPARE(servers.at(0).user, usedUser);
    QCOMPARE(servers.at(0).password, usedPassword);
    QTRY_COMPARE_WITH_TIMEOUT(answers.questions.size(), 1, SecretStore::defaultTimeoutMs + 10000);
    QCOMPARE(answers.questions.constFirst().title, QStringLiteral("Password not saved"));
}

// A saved server whose password the store would not give: Sync now and
// Test say so, instead of asking for fields that are filled in.
void TestSubsonicNoStore::unreadablePasswordIsToldBySyncNow_data()
{
    QTest::addColumn<int>("store");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("whileReading"); // clicked before the store's wait ran out
    QTest::newRow("Sync now, no store") << int(Store::Absent) << "syncServerButton" << false;
    QTest::newRow("Test, no store") << int(Store::Absent) << "testServerButton" << false;
    QTest::newRow("Sync now, store never answers") << int(Store::NeverAnswers) << "syncServerButton" << false;
    QTest::newRow("Sync now while the store is asked")
        << int(Store::NeverAnswers) << "syncServerButton" << true;
}

void TestSubsonicNoStore::unreadablePasswordIsToldBySyncNow()
{
    QFETCH(int, store);
    QFETCH(QString, button);
    QFETCH(bool, whileReading);
    const QString id = SubsonicClient::newId();
    testsupport::writeSubsonicServer(id, QStringLiteral("Attic"), QStringLiteral("http://127.0.0.1:9"),
                                     QStringLiteral("carol"));
    if (Store(store) == Store::NeverAnswers)
        QVERIFY(startStore());
    SubsonicClient::server(id);
    if (whileReading)
        QCOMPARE(SubsonicClient::passwordState(id), SubsonicClient::PasswordState::Loading);
    else
        QTRY_COMPARE_WITH_TIMEOUT(SubsonicClient::passwordState(id), SubsonicClient::PasswordState::Unreadable,
                                  SecretStore::defaultTimeoutMs + 10000);

    QWidget window;
    auto dialog = openDialog(&window);
    QCOMPARE(dialog->findChild<QLineEdit*>(QStringLiteral("serverUserEdit"))->text(), QStringLiteral("carol"));
    QSignalSpy sync(dialog.get(), &SettingsDialog::subsonicSyncRequested);
    // Opening the dialog may ask the store again; the answer comes quickly.
    dialog->findChild<QPushButton*>(button)->click();
    QTRY_COMPARE_WITH_TIMEOUT(dialog->findChild<QLabel*>(QStringLiteral("serverStatusLabel"))->text(),
                              SubsonicClient::passwordUnreadableText(), SecretStore::defaultTimeoutMs + 10000);
    QCOMPARE(sync.size(), 0);
}

// Runs itself again under a session bus of its own with no service folders.
int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("TP_NOSTORE_BUS"))
        return testsupport::rerunOnBusOfItsOwn(argc, argv, "TP_NOSTORE_BUS", NOSERVICES_CONF);
    QApplication app(argc, argv);
    TestSubsonicNoStore test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_subsonicnostore.moc"
