/*
 * Drives the settings dialog's yt-dlp controls against a local HTTPS release server run as a
 * Python child process. Test and server talk through small control files in one shared directory:
 * tests write them to choose the answers, and the server leaves a request log there that tests
 * count. initTestCase starts the server once, init restores the default release and empties
 * settings and installation before each run, and cleanup lets a held download finish. Tests then
 * create a manager, open a dialog on it, and read the widgets through Group.
 */
#include "dialogs/settingsdialog.h"

#include "core/keys.h"
#include "core/settings.h"
#include "remote/ytdlp.h"
#include "remote/ytdlpmanager.h"
#include "tests/support/httpserver.h"
#include "tests/support/testsupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <memory>

using testsupport::HttpServer;

namespace {

constexpr int longWait = 30000;

// Creates missing parent directories first and replaces old content. The Qt Test macros return
// only from this helper on failure, so the calling test is marked failed but keeps running.
void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}

// A file that can't be opened reads as empty, which lets requestCount report 0 before a log
// exists.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What the Import group shows.
struct Group
{
    QCheckBox* managed = nullptr;
    QLabel* status = nullptr;
    QPushButton* fetch = nullptr;
    QPushButton* remove = nullptr;
    QLineEdit* path = nullptr;
    QPushButton* pathReset = nullptr;

    // Looks the widgets up by object name, so renaming one in the dialog leaves a null pointer
    // here. The dialog keeps ownership, and a Group must not be used after its dialog is gone.
    explicit Group(QWidget* dialog)
        : managed(dialog->findChild<QCheckBox*>(QStringLiteral("useManagedYtDlpCheck")))
        , status(dialog->findChild<QLabel*>(QStringLiteral("ytDlpStatusLabel")))
        , fetch(dialog->findChild<QPushButton*>(QStringLiteral("ytDlpFetchButton")))
        , remove(dialog->findChild<QPushButton*>(QStringLiteral("ytDlpRemoveButton")))
        , path(dialog->findChild<QLineEdit*>(QStringLiteral("ytDlpPathEdit")))
        , pathReset(dialog->findChild<QPushButton*>(QStringLiteral("ytDlpPathResetButton")))
    {
    }
    // Checked before the pointers are used, so that a missing widget gives a test failure and not
    // a null dereference.
    bool complete() const { return managed && status && fetch && remove && path && pathReset; }
};

} // namespace

class TestSettingsYtDlp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void notInstalledThenCheckAnswers();
    void installedCopyAndTheCheck_data();
    void installedCopyAndTheCheck();
    void downloadShowsProgressThenRemove_data();
    void downloadShowsProgressThenRemove();
    void failedDownloadShown();
    void downloadOutlivesTheDialog();
    void pathFieldFollowsManagedChoice();
    void withoutManager();

private:
    std::unique_ptr<YtDlpManager> makeManager();
    // Empty data still creates the file, which matters for "go" and "length", where presence alone
    // is the signal.
    void control(const QString& name, const QByteArray& data) { writeFile(dir + QLatin1Char('/') + name, data); }
    void uncontrol(const QString& name) { QFile::remove(dir + QLatin1Char('/') + name); }
    // Counts logged requests whose line ends with the suffix, since init last removed the log.
    int requestCount(const QByteArray& suffix) const;
    void installCopy(const QString& version);

    QSslCertificate cert;
    QSslKey key;
    QString dir;
    QProcess host;
    QString base;
    QString asset;
    QByteArray body;
};

void TestSettingsYtDlp::initTestCase()
{
    // A default-constructed QSettings finds its store by these two names, so they must be set
    // before init or installCopy uses one.
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    // An empty name means there is nothing to download on this processor; skipping here skips the
    // test functions too.
    asset = YtDlpManager::assetName();
    if (asset.isEmpty())
        QSKIP("no release build for this processor");
    QVERIFY(HttpServer::makeSelfSignedCertificate(&cert, &key));
    dir = testsupport::testTmp() + QStringLiteral("/release");
    QVERIFY(QDir().mkpath(dir));
    writeFile(dir + QStringLiteral("/cert.pem"), cert.toPem());
    writeFile(dir + QStringLiteral("/key.pem"), key.toPem());

    // 256 KiB: the held-back half is exactly 50 %, in whole 64 KiB pieces.
    body = "#!/bin/sh\n[ \"$1\" = --version ] && echo 2025.06.30\nexit 0\n";
    // The script is 57 bytes, so 262086 '#' characters and a newline bring it to 262144. The
    // padding is a shell comment after "exit 0", so the file stays a valid script.
    body += QByteArray(256 * 1024 - body.size() - 1, '#') + '\n';

    // Error output goes straight to the test's own, while standard output stays readable here for
    // the port line.
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(QStringLiteral("python3"),
               {QStringLiteral(TP_SOURCE_DIR "/tests/dialogs/slowrelease.py"), dir + QStringLiteral("/cert.pem"),
                dir + QStringLiteral("/key.pem"), asset, dir});
    QVERIFY(host.waitForStarted(longWait));
    QElapsedTimer wait;
    wait.start();
    // The server's first output line is its port. Each wait lasts at most a second, so the total
    // limit is checked regularly; without a line, toInt gives 0 and the check below fails.
    while (!host.canReadLine() && wait.elapsed() < longWait)
        host.waitForReadyRead(1000);
    const int port = host.readLine().trimmed().toInt();
    QVERIFY(port > 0);
    base = QStringLiteral("https://127.0.0.1:%1").arg(port);
}

void TestSettingsYtDlp::cleanupTestCase()
{
    // The process may never have been started, for example after the skip in initTestCase.
    if (host.state() != QProcess::NotRunning) {
        host.kill();
        host.waitForFinished(5000);
    }
}

void TestSettingsYtDlp::init()
{
    {
        // The scope ends the object's life before the rest of the setup, and its destructor writes
        // out the cleared state.
        QSettings s;
        s.clear();
    }
    // Removes the whole directory of the managed copy, so an installation from an earlier test
    // can't show up as installed.
    QDir(QFileInfo(YtDlpManager::managedPath()).absolutePath()).removeRecursively();
    control(QStringLiteral("tag"), "2025.06.30");
    control(QStringLiteral("body"), body);
    // One checksum line: 64 hex digits, two spaces, the asset name. It must match "body", so a
    // test changing one without the other gets a mismatch.
    control(QStringLiteral("sums"),
            QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex() + "  " + asset.toUtf8() + "\n");
    control(QStringLiteral("length"), "");
    // Without "go" the server holds back the second half of the download, so a test can look at a
    // steady 50%.
    uncontrol(QStringLiteral("go"));
    uncontrol(QStringLiteral("requests"));
}

void TestSettingsYtDlp::cleanup()
{
    // A held-back download must not outlive its test.
    control(QStringLiteral("go"), "");
}

// The generated certificate is passed along because the server's is self-signed. Callers create
// the manager before the dialog, so that the dialog, which holds a plain pointer to it, is
// destroyed first.
std::unique_ptr<YtDlpManager> TestSettingsYtDlp::makeManager()
{
    return std::make_unique<YtDlpManager>(nullptr, QUrl(base + QStringLiteral("/api")),
                                          QUrl(base + QStringLiteral("/dl/")), QList<QSslCertificate>{cert});
}

int TestSettingsYtDlp::requestCount(const QByteArray& suffix) const
{
    int n = 0;
    // Splitting after the final newline yields an empty last entry, which doesn't match a
    // non-empty suffix.
    const QList<QByteArray> lines = readFile(dir + QStringLiteral("/requests")).split('\n');
    for (const QByteArray& line : lines) {
        if (line.endsWith(suffix))
            ++n;
    }
    return n;
}

// The stub prints "old" whatever version is given, so a version shown by the dialog must come from
// the stored setting and not from running the file.
void TestSettingsYtDlp::installCopy(const QString& version)
{
    const QString path = YtDlpManager::managedPath();
    writeFile(path, "#!/bin/sh\necho old\n");
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QSettings().setValue(QStringLiteral("ytdlp/managedVersion"), version);
}

void TestSettingsYtDlp::notInstalledThenCheckAnswers()
{
    auto manager = makeManager();
    SettingsDialog dialog(Settings::app(), manager.get());
    Group g(&dialog);
    QVERIFY(g.complete());
    QVERIFY(manager->isBusy()); // the dialog asked for the latest release
    QCOMPARE(g.status->text(), QStringLiteral("Not installed"));
    QCOMPARE(g.fetch->text(), QStringLiteral("Download"));
    // Download stays disabled until the check has answered, even though nothing is installed.
    QVERIFY(!g.fetch->isEnabled());
    QVERIFY(!g.remove->isEnabled());
    QVERIFY(g.managed->isEnabled());

    QTRY_VERIFY_WITH_TIMEOUT(g.fetch->isEnabled(), longWait);
    QCOMPARE(g.status->text(), QStringLiteral("Not installed"));
    QVERIFY(!g.remove->isEnabled());
    QCOMPARE(requestCount("/releases/latest"), 1);
}

void TestSettingsYtDlp::installedCopyAndTheCheck_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QByteArray>("latest"); // empty: the check fails
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");

    QTest::newRow("up to date") << "2025.06.30" << QByteArray("2025.06.30") << "Installed (2025.06.30)"
                                << "Installed (2025.06.30) — up to date";
    QTest::newRow("update available") << "2025.01.15" << QByteArray("2025.06.30") << "Installed (2025.01.15)"
                                      << "Installed (2025.01.15) — update available: 2025.06.30";
    // With no stored version there is nothing to compare, so the status drops the parentheses and
    // the latest release is offered as an update.
    QTest::newRow("version unknown") << "" << QByteArray("2025.06.30") << "Installed"
                                     << "Installed — update available: 2025.06.30";
    QTest::newRow("a failed check shows the state again") << "2025.01.15" << QByteArray() << "Installed (2025.01.15)"
                                                          << "Installed (2025.01.15)";
}

void TestSettingsYtDlp::installedCopyAndTheCheck()
{
    QFETCH(QString, installed);
    QFETCH(QByteArray, latest);
    QFETCH(QString, before);
    QFETCH(QString, after);
    installCopy(installed);
    // A missing "tag" file makes the release check fail.
    if (latest.isEmpty())
        uncontrol(QStringLiteral("tag"));
    else
        control(QStringLiteral("tag"), latest);

    auto manager = makeManager();
    SettingsDialog dialog(Settings::app(), manager.get());
    Group g(&dialog);
    QVERIFY(g.complete());
    // Read before the event loop runs, so this is the state the constructor set, not yet the
    // check's answer.
    QCOMPARE(g.status->text(), before);
    QCOMPARE(g.fetch->text(), QStringLiteral("Update"));
    QVERIFY(!g.fetch->isEnabled());
    QVERIFY(!g.remove->isEnabled());

    QTRY_VERIFY_WITH_TIMEOUT(!manager->isBusy(), longWait);
    QCOMPARE(g.status->text(), after);
    QCOMPARE(g.fetch->text(), QStringLiteral("Update"));
    // Holds for the failed check as well: the user can still try an update or remove the copy.
    QVERIFY(g.fetch->isEnabled());
    QVERIFY(g.remove->isEnabled());
}

void TestSettingsYtDlp::downloadShowsProgressThenRemove_data()
{
    QTest::addColumn<bool>("sized");
    QTest::addColumn<QString>("progress");
    QTest::newRow("size known: half of it") << true << "Downloading… 50%";
    QTest::newRow("size not given") << false << "Downloading…";
}

void TestSettingsYtDlp::downloadShowsProgressThenRemove()
{
    QFETCH(bool, sized);
    QFETCH(QString, progress);
    // Without "length" the server gives no size, so the dialog can't work out a percentage.
    if (!sized)
        uncontrol(QStringLiteral("length"));
    auto manager = makeManager();
    SettingsDialog dialog(Settings::app(), manager.get());
    Group g(&dialog);
    QVERIFY(g.complete());
    QTRY_VERIFY_WITH_TIMEOUT(g.fetch->isEnabled(), longWait);

    g.fetch->click();
    QVERIFY(!g.fetch->isEnabled());
    QVERIFY(!g.remove->isEnabled());
    // The transfer stops at 128 of 256 KiB, so the text stays at 50% until "go" appears and
    // polling can't miss it.
    QTRY_COMPARE_WITH_TIMEOUT(g.status->text(), progress, longWait);
    QVERIFY(!g.fetch->isEnabled());

    control(QStringLiteral("go"), "");
    QTRY_COMPARE_WITH_TIMEOUT(g.status->text(), QStringLiteral("Installed (2025.06.30)"), longWait);
    QCOMPARE(g.fetch->text(), QStringLiteral("Update"));
    QVERIFY(g.fetch->isEnabled());
    QVERIFY(g.remove->isEnabled());
    // Compares the installed file byte for byte with the served one, so a truncated or altered
    // copy fails.
    QCOMPARE(readFile(YtDlpManager::managedPath()), body);

    g.remove->click();
    // Compared without waiting: removal has to be finished and shown by the time click() returns.
    QCOMPARE(g.status->text(), QStringLiteral("Not installed"));
    QCOMPARE(g.fetch->text(), QStringLiteral("Download"));
    QVERIFY(g.fetch->isEnabled());
    QVERIFY(!g.remove->isEnabled());
    QVERIFY(!QFileInfo::exists(YtDlpManager::managedPath()));
}

void TestSettingsYtDlp::failedDownloadShown()
{
    // Set beforehand, because this test needs the transfer to run through to the checksum step.
    control(QStringLiteral("go"), "");
    // Has the shape of a SHA-256 line, 64 hex digits, but not the digest of the body, so the
    // comparison itself fails rather than the parsing.
    control(QStringLiteral("sums"), QByteArray(64, 'a') + "  " + asset.toUtf8() + "\n");
    auto manager = makeManager();
    SettingsDialog dialog(Settings::app(), manager.get());
    Group g(&dialog);
    QTRY_VERIFY_WITH_TIMEOUT(g.fetch->isEnabled(), longWait);
    g.fetch->click();
    QTRY_COMPARE_WITH_TIMEOUT(g.status->text(),
                              QStringLiteral("Error: Checksum mismatch — the download was discarded."), longWait);
    QVERIFY(g.fetch->isEnabled());
    QVERIFY(!g.remove->isEnabled());
    QCOMPARE(g.fetch->text(), QStringLiteral("Download"));
}

void TestSettingsYtDlp::downloadOutlivesTheDialog()
{
    auto manager = makeManager();
    // Held by pointer so it can be destroyed in mid-download; the inner scope ends its Group
    // before those widgets disappear.
    auto first = std::make_unique<SettingsDialog>(Settings::app(), manager.get());
    {
        Group g(first.get());
        QTRY_VERIFY_WITH_TIMEOUT(g.fetch->isEnabled(), longWait);
        g.fetch->click();
        QTRY_COMPARE_WITH_TIMEOUT(g.status->text(), QStringLiteral("Downloading… 50%"), longWait);
    }
    first->reject();
    first.reset();
    // The download belongs to the manager, so closing and deleting the dialog must not cancel it.
    QVERIFY(manager->isBusy());

    // Opened again while the download runs: the new dialog follows it.
    SettingsDialog second(Settings::app(), manager.get());
    Group g(&second);
    // No copy is in place until the download completes, so the reopened dialog starts from this
    // text with both buttons disabled.
    QCOMPARE(g.status->text(), QStringLiteral("Not installed"));
    QVERIFY(!g.fetch->isEnabled());
    QVERIFY(!g.remove->isEnabled());
    control(QStringLiteral("go"), "");
    QTRY_COMPARE_WITH_TIMEOUT(g.status->text(), QStringLiteral("Installed (2025.06.30)"), longWait);
    QVERIFY(g.remove->isEnabled());
    // The second dialog's check was ignored while the manager was busy.
    QCOMPARE(requestCount("/releases/latest"), 1);
    QCOMPARE(requestCount(asset.toUtf8()), 1);
}

void TestSettingsYtDlp::pathFieldFollowsManagedChoice()
{
    // The surrounding spaces check that the path is trimmed before it is shown.
    QSettings().setValue(QStringLiteral("ytdlp/path"), QStringLiteral("  /opt/mine/yt-dlp "));
    auto manager = makeManager();
    SettingsDialog dialog(Settings::app(), manager.get());
    Group g(&dialog);
    QVERIFY(g.complete());
    QVERIFY(!g.managed->isChecked());
    QCOMPARE(g.path->text(), QStringLiteral("/opt/mine/yt-dlp"));
    QVERIFY(g.path->isEnabled());
    QVERIFY(g.pathReset->isEnabled());

    g.managed->setChecked(true);
    QCOMPARE(g.path->text(), YtDlpManager::managedPath());
    QVERIFY(!g.path->isEnabled());
    QVERIFY(!g.pathReset->isEnabled());

    // Turning the choice off must bring back the user's own path, not leave the managed one in the
    // field.
    g.managed->setChecked(false);
    QCOMPARE(g.path->text(), QStringLiteral("/opt/mine/yt-dlp"));
    QVERIFY(g.path->isEnabled());

    // Reset drops the override: the system's copy is shown, and OK stores
    // the empty override.
    g.path->setText(QStringLiteral("/typed/over"));
    g.pathReset->click();
    QCOMPARE(g.path->text(), YtDlp::systemPath());
    // Toggling there and back shows that reset also dropped the remembered override; otherwise the
    // typed or the stored path would return here.
    g.managed->setChecked(true);
    g.managed->setChecked(false);
    QCOMPARE(g.path->text(), YtDlp::systemPath());
    dialog.accept();
    // The field shows the system path, but that is only a display value: storing it would turn it
    // into a fixed override.
    QCOMPARE(Settings::app().get(keys::ytDlpPath), QString());
    QCOMPARE(Settings::app().get(keys::ytUseManaged), false);
}

// With a null manager the dialog still reports the installed copy from disk and settings, but
// disables the managed choice and both buttons, and sends no request.
void TestSettingsYtDlp::withoutManager()
{
    installCopy(QStringLiteral("2025.01.15"));
    SettingsDialog dialog(Settings::app(), nullptr);
    Group g(&dialog);
    QVERIFY(g.complete());
    QCOMPARE(g.status->text(), QStringLiteral("Installed (2025.01.15)"));
    QVERIFY(!g.managed->isEnabled());
    QVERIFY(!g.fetch->isEnabled());
    QVERIFY(!g.remove->isEnabled());
    QCOMPARE(requestCount("/releases/latest"), 0);
}

QTEST_MAIN(TestSettingsYtDlp)
#include "tst_settingsytdlp.moc"
