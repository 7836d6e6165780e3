// The factory reset as the user meets it: the program's own start, the
// settings dialog's "Reset application…" confirmed through the modal seam,
// run as a process of its own under a display, a private bus and keyring.
// Then the data folder, the settings file and the keyring are read.
#include <QApplication>
#include <QDir>
#include <QNetworkProxy>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <cstdio>
#include <optional>

#include "app/mainwindow.h"
#include "core/logger.h"
#include "core/settings.h"
#include "dialogs/settingsdialog.h"
#include "playback/playercontroller.h"
#include "remote/secretstore.h"
#include "remote/subsonicclient.h"
#include "tests/support/audiofiles.h"
#include "tests/support/scriptedanswers.h"
#include "tests/support/stallmeter.h"
#include "tests/support/testsupport.h"

namespace {

const QString organization = QStringLiteral("ZeruroRerori");
const QString application = QStringLiteral("Talven Player");
const char* childFlag = "--reset-run";
const char* foreignFlag = "--foreign-names";
// Set in the child's environment: it runs on a bus of its own with no
// secret store on it, and there, with the last two, a stand-in store that
// takes every call and never answers, or one that refuses every call.
const char* ownBusVar = "TP_RESET_OWN_BUS";
const char* hangsVar = "TP_RESET_STORE_HANGS";
const char* refusesVar = "TP_RESET_STORE_REFUSES";

QByteArray keyringItems()
{
    QByteArray out;
    testsupport::run(QStringLiteral("secret-tool"),
                     {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("server"),
                      SecretStore::serviceName()},
                     &out, nullptr, 30000);
    return out.trimmed();
}

// What the window's status line shows the user: nothing while it is hidden.
QString statusLine(const QWidget& window)
{
    auto* line = window.findChild<QLabel*>(QStringLiteral("status"));
    return line && line->isVisible() ? line->text() : QString();
}

// Hands every request on to the scripted answers, noting what the status
// line shows at the moment a question is asked.
class StatusAtQuestion final : public ModalSeam::Answerer
{
public:
    explicit StatusAtQuestion(const QWidget& window) : window(window) { inner = ModalSeam::setAnswerer(this); }
    ~StatusAtQuestion() override { ModalSeam::setAnswerer(inner); }
    StatusAtQuestion(const StatusAtQuestion&) = delete;
    StatusAtQuestion& operator=(const StatusAtQuestion&) = delete;

    ModalSeam::Answer ask(const ModalSeam::Question& question) override
    {
        shown.append(statusLine(window));
        return inner->ask(question);
    }
    QString chooseFile(const ModalSeam::FileRequest& request) override { return inner->chooseFile(request); }
    std::optional<QString> getText(const ModalSeam::TextRequest& request) override
    {
        return inner->getText(request);
    }

    QStringList shown;

private:
    const QWidget& window;
    ModalSeam::Answerer* inner = nullptr;
};

} // namespace

// Named as the window's test friend, to queue a track in the child.
class MainWindowTest : public QObject
{
    Q_OBJECT

public:
    static int runChild(int argc, char* argv[], bool foreign);

private slots:
    void init();
    void resetErasesDataSettingsAndPasswords();
    void resetLeavesAForeignDataFolder();
    void passwordsNotRemovedEraseNothing_data();
    void passwordsNotRemovedEraseNothing();
    void ownDataFolderGuard_data();
    void ownDataFolderGuard();

private:
    enum class Store { Usable, Missing, Hangs, Refuses };
    bool runReset(bool foreign, QProcess& child, Store store = Store::Usable);
    QString ownDataDir() const { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }
};

// The program's start (as in main), with the user's part scripted: open
// the settings, add a server with a password, press "Reset application…"
// and confirm.
int MainWindowTest::runChild(int argc, char* argv[], bool foreign)
{
    Logger::install();
    QApplication app(argc, argv);
    // The dialog asks for the latest yt-dlp release when it opens: every
    // request goes to a closed loopback port instead of the internet.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9));
    QCoreApplication::setApplicationName(application);
    QCoreApplication::setOrganizationName(foreign ? QString() : organization);
    qRegisterMetaType<QList<Track>>("QList<Track>");
    qRegisterMetaType<Track>("Track");

    QProcess hungStore;
    const bool refuses = qEnvironmentVariableIsSet(refusesVar);
    if (qEnvironmentVariableIsSet(hangsVar) || refuses) {
        hungStore.start(QStringLiteral(HUNGSECRETS), refuses ? QStringList{QStringLiteral("--refuse")} : QStringList());
        if (!hungStore.waitForStarted(10000) || !hungStore.waitForReadyRead(10000))
            return 6;
    }

    testsupport::ScriptedAnswers answers;
    answers.answer(QMessageBox::Reset);
    // Not erased without the store: the question that a store out of reach
    // brings is cancelled.
    answers.answer(QMessageBox::Cancel);
    MainWindow window;
    StatusAtQuestion statusAtQuestion(window);
    window.show();

    // A queue change arms the delayed cache write that a quit would flush.
    const QString song = qEnvironmentVariable("TP_RESET_SONG");
    if (!song.isEmpty())
        window.player->enqueue(window.tracksForKeys({song}));

    // From the press on, the window never waits for the secret store.
    std::optional<testsupport::StallMeter> meter;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, &window, [&] {
        auto* dialog = window.findChild<SettingsDialog*>();
        if (!dialog || !dialog->isVisible())
            return;
        poll.stop();
        dialog->findChild<QPushButton*>(QStringLiteral("addServerButton"))->click();
        QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("serverUrlEdit")),
                         QStringLiteral("http://127.0.0.1:9"));
        QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("serverUserEdit")), QStringLiteral("alice"));
        QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("serverPasswordEdit")),
                         QStringLiteral("saved-just-now"));
        meter.emplace();
        dialog->findChild<QPushButton*>(QStringLiteral("resetApplicationButton"))->click();
    });
    poll.start();
    // What the status line says between the confirmed reset and the next
    // question.
    QStringList shownWhileRemoving;
    QTimer watchStatus;
    watchStatus.setInterval(20);
    QObject::connect(&watchStatus, &QTimer::timeout, &window, [&] {
        if (!meter || answers.questions.size() != 1)
            return;
        const QString shown = statusLine(window);
        if (!shown.isEmpty() && !shownWhileRemoving.contains(shown))
            shownWhileRemoving.append(shown);
    });
    watchStatus.start();
    QTimer::singleShot(0, &window, [&] { window.findChild<QToolButton*>(QStringLiteral("settingsButton"))->click(); });
    // Never hang the parent: a reset that does not quit fails the run.
    QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(3); });
    const bool refused = qEnvironmentVariableIsSet(ownBusVar);
    QTimer told;
    if (refused) {
        // The window goes on after a reset that was not done: the second
        // box, which tells or asks the user, ends this run.
        told.setInterval(20);
        QObject::connect(&told, &QTimer::timeout, &window, [&] {
            if (answers.questions.size() >= 2)
                QCoreApplication::exit(5);
        });
        told.start();
    }
    const int rc = app.exec();
    if (meter)
        std::printf("longest event-loop stall: %lld ms\n", static_cast<long long>(meter->longestMs()));
    for (const QString& shown : std::as_const(shownWhileRemoving))
        std::printf("status while removing: %s\n", qPrintable(shown));
    for (qsizetype i = 0; i < answers.questions.size(); ++i) {
        const ModalSeam::Question& q = answers.questions.at(i);
        std::printf("question: %s | %s\n", qPrintable(q.title), qPrintable(q.text));
        std::printf("status at question %lld: %s\n", static_cast<long long>(i),
                    qPrintable(statusAtQuestion.shown.value(i)));
    }
    std::fflush(stdout);
    if (answers.questions.size() != (refused ? 2 : 1))
        return 4;
    return rc;
}

void MainWindowTest::init()
{
    SubsonicClient::saveServers({});
    QSettings().clear();
    QSettings().sync();
}

bool MainWindowTest::runReset(bool foreign, QProcess& child, Store store)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const bool storeRefuses = store != Store::Usable;
    if (storeRefuses)
        env.insert(QString::fromLatin1(ownBusVar), QStringLiteral("1"));
    if (store == Store::Hangs)
        env.insert(QString::fromLatin1(hangsVar), QStringLiteral("1"));
    if (store == Store::Refuses)
        env.insert(QString::fromLatin1(refusesVar), QStringLiteral("1"));
    // A real window on the test's display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("TP_SCAN_QUIT"));
    const QString song = testsupport::testTmp() + QStringLiteral("/music/01.flac");
    if (!QFile::exists(song)) {
        QDir().mkpath(QFileInfo(song).absolutePath());
        testsupport::makeAudio(song, {{QStringLiteral("title"), QStringLiteral("Song")}}, 30.0);
    }
    env.insert(QStringLiteral("TP_RESET_SONG"), song);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    QStringList args{QString::fromLatin1(childFlag)};
    if (foreign)
        args.append(QString::fromLatin1(foreignFlag));
    if (storeRefuses) {
        // A bus of the child's own, on which nothing can be activated.
        const QStringList bus{QStringLiteral("--config-file=") + QStringLiteral(NOSERVICES_CONF),
                              QStringLiteral("--"), QCoreApplication::applicationFilePath()};
        child.start(QStringLiteral("dbus-run-session"), bus + args);
    } else {
        child.start(QCoreApplication::applicationFilePath(), args);
    }
    return child.waitForStarted(10000) && child.waitForFinished(90000);
}

void MainWindowTest::resetErasesDataSettingsAndPasswords()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "needs the XVFB test runner");
    // What a user has before: data, a layout, a server with its password.
    const QString data = ownDataDir();
    QVERIFY(data.endsWith(organization + QLatin1Char('/') + application));
    QDir().mkpath(data + QStringLiteral("/playlists"));
    QFile playlist(data + QStringLiteral("/playlists/Mix.m3u8"));
    QVERIFY(playlist.open(QIODevice::WriteOnly));
    playlist.write("#EXTM3U\n/music/a.flac\n");
    playlist.close();
    SubsonicServer server{SubsonicClient::newId(), QStringLiteral("Den"), QStringLiteral("http://127.0.0.1:9"),
                          QStringLiteral("bob"), QStringLiteral("stored-before")};
    SubsonicClient::saveServers({server});
    QVERIFY(!keyringItems().isEmpty());
    {
        QSettings file;
        file.setValue(QStringLiteral("ui/geometry"), QByteArray("old"));
        file.setValue(QStringLiteral("ui/theme"), QStringLiteral("dark"));
    }

    QProcess child;
    QVERIFY(runReset(false, child));
    const QByteArray output = child.readAll();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
    QVERIFY2(output.contains("[reset] erasing library, playlists, art and settings; quitting"), output.constData());

    QVERIFY2(!QFileInfo::exists(data), qPrintable(data));
    QSettings file;
    file.sync();
    QVERIFY2(file.allKeys().isEmpty(), qPrintable(file.allKeys().join(QLatin1Char(' '))));
    // Both passwords: the one stored before and the one OK saved just now.
    QVERIFY2(keyringItems().isEmpty(), keyringItems().constData());
}

void MainWindowTest::resetLeavesAForeignDataFolder()
{
    // Without the organisation name the data location is not the program's
    // own folder: the reset must leave it alone.
    const QString foreign = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/')
                            + application;
    QDir().mkpath(foreign);
    QFile keep(foreign + QStringLiteral("/keep.txt"));
    QVERIFY(keep.open(QIODevice::WriteOnly));
    keep.write("someone else's");
    keep.close();

    QProcess child;
    QVERIFY(runReset(true, child));
    const QByteArray output = child.readAll();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
    QVERIFY2(output.contains("is not this program's data folder"), output.constData());
    QVERIFY(QFile::exists(foreign + QStringLiteral("/keep.txt")));
}

void MainWindowTest::passwordsNotRemovedEraseNothing_data()
{
    QTest::addColumn<int>("store");
    QTest::addColumn<QByteArray>("told");
    QTest::addColumn<QByteArray>("notTold");
    // Only a store that keeps the window waiting is sure to be seen at it.
    QTest::addColumn<bool>("waitShown");
    const QByteArray asked = "question: Secret store not available | The secret store could not be reached";
    const QByteArray refused = "question: Reset not done | The Subsonic passwords in the secret store could not be "
                               "removed";
    QTest::newRow("no secret store on the bus, the question cancelled")
        << int(Store::Missing) << asked << refused << false;
    QTest::newRow("a secret store that never answers, the question cancelled")
        << int(Store::Hangs) << asked << refused << true;
    QTest::newRow("a secret store that refuses") << int(Store::Refuses) << refused << asked << false;
}

void MainWindowTest::passwordsNotRemovedEraseNothing()
{
    QFETCH(int, store);
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "needs the XVFB test runner");
    const QString data = ownDataDir();
    QDir().mkpath(data + QStringLiteral("/playlists"));
    QFile playlist(data + QStringLiteral("/playlists/Mix.m3u8"));
    QVERIFY(playlist.open(QIODevice::WriteOnly));
    playlist.write("#EXTM3U\n/music/a.flac\n");
    playlist.close();
    SubsonicServer server{SubsonicClient::newId(), QStringLiteral("Den"), QStringLiteral("http://127.0.0.1:9"),
                          QStringLiteral("bob"), QStringLiteral("stored-before")};
    SubsonicClient::saveServers({server});
    const QByteArray storedBefore = keyringItems();
    QVERIFY(!storedBefore.isEmpty());
    QSettings().setValue(QStringLiteral("ui/theme"), QStringLiteral("dark"));
    QSettings().sync();

    QProcess child;
    QVERIFY(runReset(false, child, Store(store)));
    const QByteArray output = child.readAll();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 5, output.constData());
    // The user is told or asked in words, and nothing was erased.
    QFETCH(QByteArray, told);
    QFETCH(QByteArray, notTold);
    QVERIFY2(output.contains(told), output.constData());
    QVERIFY2(!output.contains(notTold), output.constData());
    QVERIFY2(!output.contains("[reset] erasing"), output.constData());
    // While the passwords are being removed the status line says so, and
    // it is gone by the time the user is told or asked.
    QFETCH(bool, waitShown);
    if (waitShown)
        QVERIFY2(output.contains("status while removing: Removing stored passwords…\n"), output.constData());
    QVERIFY2(output.contains("status at question 1: \n"), output.constData());
    // Neither saving the password typed in nor the reset held the window
    // for the store's wait of 5 s.
    const qsizetype at = output.indexOf("longest event-loop stall: ");
    QVERIFY2(at >= 0, output.constData());
    const qint64 stall = output.mid(at + 26, output.indexOf(" ms", at) - at - 26).toLongLong();
    std::fprintf(stderr, "%s: longest event-loop stall %lld ms\n", QTest::currentDataTag(),
                 static_cast<long long>(stall));
    QVERIFY2(stall < 1500, qPrintable(QString::number(stall)));
    QVERIFY(QFile::exists(data + QStringLiteral("/playlists/Mix.m3u8")));
    {
        QSettings file;
        file.sync();
        QCOMPARE(file.value(QStringLiteral("ui/theme")).toString(), QStringLiteral("dark"));
        QCOMPARE(file.value(QStringLiteral("subsonic/servers/1/id")).toString(), server.id);
    }
    QCOMPARE(keyringItems(), storedBefore);

    // With the store back the same reset goes through.
    QProcess again;
    QVERIFY(runReset(false, again));
    const QByteArray second = again.readAll();
    QVERIFY2(again.exitStatus() == QProcess::NormalExit && again.exitCode() == 0, second.constData());
    QVERIFY(!QFileInfo::exists(data));
    QVERIFY2(keyringItems().isEmpty(), keyringItems().constData());
}

void MainWindowTest::ownDataFolderGuard_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("own");

    const QString own = ownDataDir();
    QTest::newRow("the data location") << own << true;
    QTest::newRow("with a trailing slash") << own + QLatin1Char('/') << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("root") << QStringLiteral("/") << false;
    QTest::newRow("home") << QDir::homePath() << false;
    QTest::newRow("a parent of it") << QFileInfo(own).absolutePath() << false;
    QTest::newRow("climbing out of it") << own + QStringLiteral("/..") << false;
    QTest::newRow("relative") << organization + QLatin1Char('/') + application << false;
    QTest::newRow("names only at the root") << QLatin1Char('/') + organization + QLatin1Char('/') + application
                                            << true;
    QTest::newRow("application name as a suffix") << QFileInfo(own).absolutePath() + QStringLiteral("/X") + application
                                                   << false;
    QTest::newRow("another program's folder") << QFileInfo(own).absolutePath() + QStringLiteral("/Other") << false;
    // The same application name under another organisation is someone
    // else's folder: both names must match, not only the last one.
    const QString dataRoot = QFileInfo(QFileInfo(own).absolutePath()).absolutePath();
    QTest::newRow("another organisation's folder of the same name")
        << dataRoot + QStringLiteral("/Other/") + application << false;
    QTest::newRow("the application name right under the data root") << dataRoot + QLatin1Char('/') + application
                                                                      << false;
    QTest::newRow("organisation name as a suffix of another")
        << dataRoot + QStringLiteral("/X") + organization + QLatin1Char('/') + application << false;
}

void MainWindowTest::ownDataFolderGuard()
{
    QFETCH(QString, path);
    QFETCH(bool, own);
    QCOMPARE(MainWindow::isOwnDataDirectory(path), own);
}

int main(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], childFlag) == 0) {
            const bool foreign = i + 1 < argc && qstrcmp(argv[i + 1], foreignFlag) == 0;
            return MainWindowTest::runChild(argc, argv, foreign);
        }
    }
    QApplication app(argc, argv);
    // The dialog asks for the latest yt-dlp release when it opens: every
    // request goes to a closed loopback port instead of the internet.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9));
    QCoreApplication::setApplicationName(application);
    QCoreApplication::setOrganizationName(organization);
    MainWindowTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settingsreset.moc"
