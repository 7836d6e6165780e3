// The Subsonic tab of the settings dialog: the working list, its fields,
// Test and Sync now against a loopback server, and where the list ends up.
#include "dialogs/settingsdialog.h"

#include "core/settings.h"
#include "remote/secretstore.h"
#include "remote/subsonicclient.h"
#include "tests/support/subsonicstub.h"
#include "tests/support/testsupport.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTcpServer>
#include <QTest>

namespace {

// Each call draws a fresh id from SubsonicClient::newId(), so servers built from the same texts
// are still separate entries with separate keyring items. The default password is the one the stub
// accepts in testAnswers().
SubsonicServer makeServer(const QString& name, const QString& url, const QString& password = QStringLiteral("sesame"))
{
    SubsonicServer s;
    s.id = SubsonicClient::newId();
    s.name = name;
    s.url = url;
    s.user = QStringLiteral("alice");
    s.password = password;
    return s;
}

// Reads the keyring with secret-tool instead of the player's own code, so a test sees what was
// really stored. The item is looked up by service name and server id. The output is not trimmed,
// because the tests compare passwords with blanks at their ends. A failed lookup and a missing
// item both give an empty string, so a test that expects a secret to be gone has to find it first.
QString storedSecret(const QString& id)
{
    QByteArray out;
    const int rc = testsupport::run(QStringLiteral("secret-tool"),
                                    {QStringLiteral("lookup"), QStringLiteral("server"), SecretStore::serviceName(),
                                     QStringLiteral("user"), id},
                                    &out, nullptr, 30000);
    return rc == 0 ? QString::fromUtf8(out) : QString();
}

// sync() comes first because QSettings may hold changes in memory that are not in the file yet. A
// file that can't be opened gives an empty array, the same as an empty file.
QByteArray settingsFileText()
{
    QSettings().sync();
    QFile file(QSettings().fileName());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

// Each test stores the servers it needs, calls open() for a new dialog, drives the widgets as a
// user would, and then reads the stored list or the keyring. The stub server is the one thing the
// tests share, and init() puts the rest back to empty before each test and each data row.
class TestSubsonicEditor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void loadsStoredListWithLabels();
    void emptyListDisablesEditing();
    void addSelectsNewEntryForTyping();
    void removeFollowsTheView_data();
    void removeFollowsTheView();
    void validation_data();
    void validation();
    void testAnswers_data();
    void testAnswers();
    void syncNowSavesAndSurvivesCancel();
    void okStoresTrimmedFieldsPasswordInKeyring();

private:
    // Owns the dialog and points into it. The widgets are children of the dialog, so their
    // pointers dangle once dialog is reset, and one that open() could not find stays null.
    struct Editor
    {
        std::unique_ptr<SettingsDialog> dialog;
        QListWidget* list = nullptr;
        QLineEdit* name = nullptr;
        QLineEdit* url = nullptr;
        QLineEdit* user = nullptr;
        QLineEdit* password = nullptr;
        QPushButton* add = nullptr;
        QPushButton* remove = nullptr;
        QPushButton* test = nullptr;
        QPushButton* sync = nullptr;
        QLabel* status = nullptr;
    };
    Editor open();
    // Sends key events instead of calling setText(), because QLineEdit emits textEdited for user
    // input but not for setText(). The old text is selected and deleted first, so an empty text
    // just clears the field.
    static void type(QLineEdit* edit, const QString& text)
    {
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }

    // Listens from initTestCase() until the end of the run. Its request counts add up over all
    // tests, so a test has to compare with a count taken beforehand.
    testsupport::SubsonicStub stub;
};

// Runs once before the tests; a failed check here keeps all of them from running. The session bus
// and secret-tool are needed because passwords are checked in the real keyring. The name and
// version given to the stub come back in the status text that testAnswers() expects.
void TestSubsonicEditor::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"), "needs the KEYRING test runner");
    QVERIFY(!QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty());
    // Both names must be set before the first default-constructed QSettings, which picks its file
    // by them.
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    stub.setPingInfo(QStringLiteral("stubsonic"), QStringLiteral("1.2.3"));
    QVERIFY(stub.listen());
}

// Qt Test calls this before each test function and again for each data row. A ping fault set by an
// earlier row would otherwise stay in the stub and fail the next one.
void TestSubsonicEditor::init()
{
    SubsonicClient::saveServers({});
    QSettings().clear();
    stub.setMethodFault(QStringLiteral("ping"), testsupport::SubsonicStub::Fault::None);
}

// Call this after SubsonicClient::saveServers(), since the tests expect the new dialog to show the
// list stored by then. Widgets are found by object name at any depth, so renaming one in the
// dialog leaves a null pointer here.
TestSubsonicEditor::Editor TestSubsonicEditor::open()
{
    Editor e;
    e.dialog = std::make_unique<SettingsDialog>(Settings::app(), nullptr);
    auto* tabs = e.dialog->findChild<QTabWidget*>(QStringLiteral("settingsTabs"));
    // The tab is brought to the front by its title because a widget on a hidden page can't take
    // the keyboard focus, which addSelectsNewEntryForTyping() waits for.
    for (int i = 0; tabs && i < tabs->count(); ++i)
        if (tabs->tabText(i) == QLatin1String("Subsonic"))
            tabs->setCurrentIndex(i);
    e.list = e.dialog->findChild<QListWidget*>(QStringLiteral("serverList"));
    e.name = e.dialog->findChild<QLineEdit*>(QStringLiteral("serverNameEdit"));
    e.url = e.dialog->findChild<QLineEdit*>(QStringLiteral("serverUrlEdit"));
    e.user = e.dialog->findChild<QLineEdit*>(QStringLiteral("serverUserEdit"));
    e.password = e.dialog->findChild<QLineEdit*>(QStringLiteral("serverPasswordEdit"));
    e.add = e.dialog->findChild<QPushButton*>(QStringLiteral("addServerButton"));
    e.remove = e.dialog->findChild<QPushButton*>(QStringLiteral("removeServerButton"));
    e.test = e.dialog->findChild<QPushButton*>(QStringLiteral("testServerButton"));
    e.sync = e.dialog->findChild<QPushButton*>(QStringLiteral("syncServerButton"));
    e.status = e.dialog->findChild<QLabel*>(QStringLiteral("serverStatusLabel"));
    return e;
}

void TestSubsonicEditor::loadsStoredListWithLabels()
{
    // One server for each way to label a row: by its name, by the host when the name is empty, and
    // by "New server" when the URL gives no host either. QUrl lower-cases hosts, so
    // Music.Example.org is listed as music.example.org.
    SubsonicClient::saveServers({makeServer(QStringLiteral("Home"), QStringLiteral("http://home.example:4533")),
                                 makeServer(QString(), QStringLiteral("https://Music.Example.org/sub")),
                                 makeServer(QString(), QStringLiteral("not a url"))});
    Editor e = open();
    QVERIFY(e.list && e.name && e.url && e.user && e.password && e.status);
    QCOMPARE(e.list->count(), 3);
    QCOMPARE(e.list->item(0)->text(), QStringLiteral("Home"));
    QCOMPARE(e.list->item(1)->text(), QStringLiteral("music.example.org"));
    QCOMPARE(e.list->item(2)->text(), QStringLiteral("New server"));
    QCOMPARE(e.list->currentRow(), 0);
    QCOMPARE(e.name->text(), QStringLiteral("Home"));
    QCOMPARE(e.url->text(), QStringLiteral("http://home.example:4533"));
    QCOMPARE(e.user->text(), QStringLiteral("alice"));
    QCOMPARE(e.password->text(), QStringLiteral("sesame"));
    QCOMPARE(e.password->echoMode(), QLineEdit::Password);
    QVERIFY(e.remove->isEnabled() && e.test->isEnabled());

    // Clearing the name lists the entry by its host at once.
    type(e.name, QString());
    QCOMPARE(e.list->item(0)->text(), QStringLiteral("home.example"));
}

void TestSubsonicEditor::emptyListDisablesEditing()
{
    Editor e = open();
    QCOMPARE(e.list->count(), 0);
    for (QWidget* w : std::initializer_list<QWidget*>{e.name, e.url, e.user, e.password, e.remove, e.test})
        QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
    QVERIFY(e.add->isEnabled());
    // Sync now stays enabled with no entry, unlike Test. Its click does reach the dialog, which
    // must neither emit the request nor show a message. The click on the disabled Test button has
    // no effect, as click() ignores disabled buttons.
    QVERIFY(e.sync->isEnabled());
    QSignalSpy sync(e.dialog.get(), &SettingsDialog::subsonicSyncRequested);
    e.sync->click();
    e.test->click();
    QCOMPARE(sync.count(), 0);
    QCOMPARE(e.status->text(), QString());
}

void TestSubsonicEditor::addSelectsNewEntryForTyping()
{
    SubsonicClient::saveServers({makeServer(QStringLiteral("Home"), QStringLiteral("http://home.example"))});
    Editor e = open();
    // The window must be shown and active, or no widget in it gets the focus checked below.
    e.dialog->show();
    QVERIFY(QTest::qWaitForWindowActive(e.dialog.get()));
    e.add->click();
    QCOMPARE(e.list->count(), 2);
    QCOMPARE(e.list->currentRow(), 1);
    QCOMPARE(e.list->item(1)->text(), QStringLiteral("New server"));
    QTRY_VERIFY(e.name->hasFocus());
    // The placeholder name is selected, so the keys sent below replace it: typing "Attic" gives
    // "Attic" and not "New serverAttic".
    QCOMPARE(e.name->selectedText(), QStringLiteral("New server"));
    QCOMPARE(e.url->text(), QString());
    QCOMPARE(e.password->text(), QString());
    QVERIFY(e.name->isEnabled() && e.remove->isEnabled() && e.test->isEnabled());

    QTest::keyClicks(e.name, QStringLiteral("Attic"));
    QCOMPARE(e.list->item(1)->text(), QStringLiteral("Attic"));

    // The first entry is untouched by what was typed into the second.
    e.list->setCurrentRow(0);
    QCOMPARE(e.name->text(), QStringLiteral("Home"));
    e.list->setCurrentRow(1);
    QCOMPARE(e.name->text(), QStringLiteral("Attic"));
}

// Removing the first, a middle and the last row moves the current row in different ways, and
// removing the only one leaves none.
void TestSubsonicEditor::removeFollowsTheView_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("removeRow");

    QTest::newRow("first of three") << 3 << 0;
    QTest::newRow("middle of three") << 3 << 1;
    QTest::newRow("last of three") << 3 << 2;
    QTest::newRow("the only one") << 1 << 0;
}

// Does not fix which neighbour becomes current. It takes the row the view reports and checks that
// fields and edits follow it. With three entries and row 1 removed, S0 and S2 remain, and either
// may be current.
void TestSubsonicEditor::removeFollowsTheView()
{
    QFETCH(int, count);
    QFETCH(int, removeRow);
    QList<SubsonicServer> list;
    for (int i = 0; i < count; ++i)
        list.append(makeServer(QStringLiteral("S%1").arg(i), QStringLiteral("http://h%1.example").arg(i)));
    SubsonicClient::saveServers(list);
    Editor e = open();
    e.list->setCurrentRow(removeRow);
    e.remove->click();
    QCOMPARE(e.list->count(), count - 1);
    const int current = e.list->currentRow();
    // With no items left currentRow() is -1, so the fields must be emptied as well as disabled, or
    // they would go on showing the removed server.
    if (count == 1) {
        QVERIFY(current < 0);
        for (QLineEdit* f : {e.name, e.url, e.user, e.password}) {
            QVERIFY(!f->isEnabled());
            QCOMPARE(f->text(), QString());
        }
        QVERIFY(!e.remove->isEnabled() && !e.test->isEnabled());
        return;
    }
    QVERIFY(current >= 0);
    // The fields show the entry the view now marks, not its neighbour.
    QCOMPARE(e.name->text(), e.list->item(current)->text());
    // The check above would also pass if row and field both still showed the removed entry. Names
    // are unique by index, so this rules that out.
    QVERIFY(e.name->text() != QStringLiteral("S%1").arg(removeRow));
    // An edit goes into that same entry.
    type(e.name, QStringLiteral("Edited"));
    QCOMPARE(e.list->item(current)->text(), QStringLiteral("Edited"));
}

// An empty message marks a row whose input must be accepted. The other rows name the exact text
// expected, first for missing fields and then for URLs that are filled in but not usable.
void TestSubsonicEditor::validation_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message");

    const QString fill = QStringLiteral("Fill in URL, username and password first.");
    const QString full = QStringLiteral("Enter a full URL including http:// or https:// (e.g. http://host:4533).");
    QTest::newRow("no URL") << QString() << "alice" << "pw" << fill;
    QTest::newRow("URL of blanks") << "   " << "alice" << "pw" << fill;
    QTest::newRow("no user") << "http://h.example" << "" << "pw" << fill;
    QTest::newRow("no password") << "http://h.example" << "alice" << "" << fill;
    QTest::newRow("ftp scheme") << "ftp://h.example" << "alice" << "pw" << full;
    QTest::newRow("http without host") << "http://" << "alice" << "pw" << full;
    // QUrl reads this as scheme "h.example" with path "4533", because a scheme may contain dots. A
    // test for an empty scheme would therefore let it through.
    QTest::newRow("no scheme") << "h.example:4533" << "alice" << "pw" << full;
    // Checked, then sent: the port is closed, so only "Testing…" is sure.
    QTest::newRow("upper-case HTTPS accepted") << "HTTPS://127.0.0.1:1" << "alice" << "pw" << QString();
}

// Test and Sync now must refuse the same input with the same message. The entry is made with Add,
// so it exists in the dialog's working list alone until something saves it.
void TestSubsonicEditor::validation()
{
    QFETCH(QString, url);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, message);
    Editor e = open();
    e.add->click();
    type(e.url, url);
    type(e.user, user);
    type(e.password, password);
    QSignalSpy sync(e.dialog.get(), &SettingsDialog::subsonicSyncRequested);

    e.test->click();
    if (message.isEmpty()) {
        // Read right after the click, before the event loop runs again, so the answer can't have
        // replaced the text yet. The button being enabled again is then the sign that the request
        // has ended.
        QCOMPARE(e.status->text(), QStringLiteral("Testing…"));
        QVERIFY(!e.test->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(e.test->isEnabled(), 20000);
        QVERIFY2(e.status->text().startsWith(QStringLiteral("✗ ")), qPrintable(e.status->text()));
        return;
    }
    QCOMPARE(e.status->text(), message);
    QVERIFY(e.test->isEnabled());
    // Cleared so that the message compared next must come from Sync now and is not left over from
    // Test.
    e.status->clear();
    e.sync->click();
    QCOMPARE(e.status->text(), message);
    QCOMPARE(sync.count(), 0);
    // Nothing was saved by the refused Sync now.
    QVERIFY(SubsonicClient::servers().isEmpty());
}

// The fault travels as an int so that -1, which is no Fault value, can stand for a port where
// nothing listens.
void TestSubsonicEditor::testAnswers_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("ok");

    QTest::newRow("reachable, right password") << "sesame" << int(testsupport::SubsonicStub::Fault::None) << true;
    QTest::newRow("wrong password") << "wrong" << int(testsupport::SubsonicStub::Fault::None) << false;
    QTest::newRow("HTTP error") << "sesame" << int(testsupport::SubsonicStub::Fault::HttpError) << false;
    QTest::newRow("closed port") << "sesame" << -1 << false;
}

void TestSubsonicEditor::testAnswers()
{
    QFETCH(QString, password);
    QFETCH(int, fault);
    QFETCH(bool, ok);

    QString base = stub.baseUrl().toString();
    QTcpServer closed;
    if (fault < 0) {
        // Listening without a port number lets the system pick a free one. The number must be read
        // before close(), and after it connections to that port are refused.
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        base = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
    } else {
        stub.setMethodFault(QStringLiteral("ping"), testsupport::SubsonicStub::Fault(fault));
    }
    SubsonicClient::saveServers({makeServer(QStringLiteral("Home"), base, password)});
    Editor e = open();
    const int pingsBefore = stub.requestCount(QStringLiteral("ping"));
    e.test->click();
    QCOMPARE(e.status->text(), QStringLiteral("Testing…"));
    QVERIFY(!e.test->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(e.test->isEnabled(), 20000);
    const QString text = e.status->text();
    if (ok) {
        QCOMPARE(text, QStringLiteral("✓ stubsonic 1.2.3"));
        // One click sends exactly one ping.
        QCOMPARE(stub.requestCount(QStringLiteral("ping")), pingsBefore + 1);
    } else {
        QVERIFY2(text.startsWith(QStringLiteral("✗ ")), qPrintable(text));
    }
    if (fault == int(testsupport::SubsonicStub::Fault::HttpError) || fault < 0) {
        // A failed connection says where it went, without the query.
        const int at = text.indexOf(QStringLiteral("(tried ") + base);
        QVERIFY2(at > 0, qPrintable(text));
        QVERIFY2(text.endsWith(QLatin1Char(')')), qPrintable(text));
        QVERIFY2(!text.mid(at).contains(QLatin1Char('?')), qPrintable(text));
    }
    // Qt's own error text may quote the request, but only masked.
    QVERIFY2(!text.contains(password), qPrintable(text));
    // Finds the query parameters t, s and p, which carry the login in a Subsonic request. In
    // "?u=alice&t=***&s=***)" it captures t and s, each with the value ***, and passes over u. The
    // value ends before a closing parenthesis, so the one that ends the message is not taken as
    // part of it.
    static const QRegularExpression auth(QStringLiteral("[?&]([tsp])=([^&\\s)]*)"));
    for (auto it = auth.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        QVERIFY2(m.captured(2) == QLatin1String("***"), qPrintable(text));
    }
    // Test stores nothing.
    QCOMPARE(SubsonicClient::servers().size(), 1);
}

void TestSubsonicEditor::syncNowSavesAndSurvivesCancel()
{
    const SubsonicServer gone = makeServer(QStringLiteral("Gone"), QStringLiteral("http://gone.example"), "old-one");
    const SubsonicServer kept = makeServer(QStringLiteral("Kept"), QStringLiteral("http://kept.example"));
    SubsonicClient::saveServers({gone, kept});
    QCOMPARE(storedSecret(gone.id), QStringLiteral("old-one"));

    Editor e = open();
    e.list->setCurrentRow(0);
    e.remove->click();
    QCOMPARE(e.name->text(), QStringLiteral("Kept"));
    type(e.url, QStringLiteral("  ") + stub.baseUrl().toString() + QStringLiteral(" "));
    type(e.password, QStringLiteral("new pass "));
    QSignalSpy sync(e.dialog.get(), &SettingsDialog::subsonicSyncRequested);
    e.sync->click();
    QCOMPARE(sync.count(), 1);
    QCOMPARE(sync.at(0).at(0).toString(), kept.id);
    QCOMPARE(e.status->text(), QStringLiteral("Syncing in the background…"));
    e.dialog->reject();
    e.dialog.reset();

    const QList<SubsonicServer> stored = SubsonicClient::servers();
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.at(0).id, kept.id);
    QCOMPARE(stored.at(0).url, stub.baseUrl().toString());
    // The store is written in the background.
    QTRY_COMPARE_WITH_TIMEOUT(storedSecret(kept.id), QStringLiteral("new pass "), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(storedSecret(gone.id), QString(), 10000);
    QVERIFY(!settingsFileText().contains("new pass"));
}

void TestSubsonicEditor::okStoresTrimmedFieldsPasswordInKeyring()
{
    Editor e = open();
    e.add->click();
    type(e.name, QStringLiteral("  Den  "));
    type(e.url, QStringLiteral(" http://den.example:4533/ "));
    type(e.user, QStringLiteral(" bob "));
    type(e.password, QStringLiteral(" hunter 2 "));
    QCOMPARE(e.list->item(0)->text(), QStringLiteral("Den"));
    QSignalSpy sync(e.dialog.get(), &SettingsDialog::subsonicSyncRequested);
    e.dialog->accept();
    QCOMPARE(sync.count(), 0);

    const QList<SubsonicServer> stored = SubsonicClient::servers();
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.at(0).name, QStringLiteral("Den"));
    QCOMPARE(stored.at(0).url, QStringLiteral("http://den.example:4533/"));
    QCOMPARE(stored.at(0).user, QStringLiteral("bob"));
    QTRY_COMPARE_WITH_TIMEOUT(storedSecret(stored.at(0).id), QStringLiteral(" hunter 2 "), 10000);
    const QByteArray file = settingsFileText();
    QVERIFY(file.contains("den.example"));
    QVERIFY(!file.contains("hunter"));
}

// The dialog needs a full QApplication, which this macro creates. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestSubsonicEditor)
#include "tst_subsoniceditor.moc"
