// The real talven-player binary under the test's X server: a user opens the
// first library folder in the tree and double-clicks its first file with
// real pointer events (xdotool); the desktop then sees that file playing
// over MPRIS.
//
// Where the rows are on screen comes from a twin of the window built in this
// process with the same folders, theme and default size, so no pixel offset
// is written down here.
#include <QDBusConnection>
#include <QDir>
#include <QElapsedTimer>
#include <QSettings>
#include <QStandardItemModel>
#include <QTreeView>
#include <QtTest>

#include <memory>

#include "app/mainwindow.h"
#include "core/keys.h"
#include "core/settings.h"
#include "core/theme.h"
#include "tests/app/playerrun.h"
#include "tests/support/audiofiles.h"
#include "tests/support/testsupport.h"

class TreePlayTest : public QObject
{
    Q_OBJECT

private slots:
    void doubleClickInTheTreePlaysTheFile();

private:
    // Window-relative centres of the first folder row and of its first
    // child once opened, as the window lays them out.
    bool rowCentres(const QString& folder, QPoint* folderRow, QPoint* firstChild);
};

namespace {

using playerbus::playerctl;

QString mainWindowId()
{
    int code = 0;
    const QByteArray out = runTool(QStringLiteral("xdotool"),
                                   {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                    QStringLiteral("^Talven Player$")},
                                   &code, 5000);
    return code == 0 ? QString::fromUtf8(out).split(QLatin1Char('\n')).first().trimmed() : QString();
}

bool xdotool(const QStringList& args)
{
    int code = 0;
    runTool(QStringLiteral("xdotool"), args, &code, 5000);
    return code == 0;
}

} // namespace

bool TreePlayTest::rowCentres(const QString& folder, QPoint* folderRow, QPoint* firstChild)
{
    QSettings file;
    file.clear();
    testsupport::writeFolders(file, {folder});
    file.sync();

    Settings& settings = Settings::app();
    Theme::apply(Theme::modeFromString(settings.get(keys::theme)), settings.get(keys::themeFile));
    auto twin = std::make_unique<MainWindow>();
    twin->show();
    if (!QTest::qWaitForWindowExposed(twin.get()))
        return false;
    auto* tree = twin->findChild<QTreeView*>(QStringLiteral("libraryTree"));
    if (!tree || tree->model()->rowCount() != 1)
        return false;
    const QModelIndex root = tree->model()->index(0, 0);
    *folderRow = tree->viewport()->mapTo(twin.get(), tree->visualRect(root).center());
    tree->setAnimated(false);
    tree->expand(root);
    if (tree->model()->rowCount(root) < 1)
        return false;
    *firstChild = tree->viewport()->mapTo(twin.get(), tree->visualRect(tree->model()->index(0, 0, root)).center());
    twin.reset();
    // The twin's player name goes with it, so that the program gets it.
    QDBusConnection::sessionBus().unregisterService(playerbus::busName);
    return true;
}

void TreePlayTest::doubleClickInTheTreePlaysTheFile()
{
    PlayerRun run(QStringLiteral("treeplay"));
    const QString first = run.musicDir() + QStringLiteral("/a-first.flac");
    QVERIFY(testsupport::makeAudio(first, {{QStringLiteral("title"), QStringLiteral("Opening")}}, 30.0));
    QVERIFY(testsupport::makeAudio(run.musicDir() + QStringLiteral("/b-second.flac"),
                                   {{QStringLiteral("title"), QStringLiteral("Closing")}}, 30.0));
    run.setFolders({run.musicDir()});

    QPoint folderRow;
    QPoint fileRow;
    QVERIFY(rowCentres(run.musicDir(), &folderRow, &fileRow));

    QVERIFY(run.start());
    QElapsedTimer clock;
    clock.start();
    QString window;
    while (window.isEmpty() && clock.elapsed() < 30000) {
        window = mainWindowId();
        if (window.isEmpty())
            QTest::qWait(100);
    }
    QVERIFY2(!window.isEmpty(), run.output().constData());
    QVERIFY2(playerbus::waitForName(30000), run.output().constData());
    QCOMPARE(playerctl({QStringLiteral("status")}), QStringLiteral("Stopped"));

    // A single click opens the folder; the double-click on its first file
    // plays it. The view ignores double-clicks while it still animates the
    // opening, so the double-click is repeated until the player answers.
    QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(folderRow.x()),
                     QString::number(folderRow.y()), QStringLiteral("click"), QStringLiteral("1")}));
    const QString expectedUrl = QUrl::fromLocalFile(first).toString(QUrl::FullyEncoded);
    bool playing = false;
    for (int attempt = 0; attempt < 5 && !playing; ++attempt) {
        QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window,
                         QString::number(fileRow.x()), QString::number(fileRow.y()), QStringLiteral("click"),
                         QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--delay"),
                         QStringLiteral("60"), QStringLiteral("1")}));
        QElapsedTimer wait;
        wait.start();
        while (!playing && wait.elapsed() < 3000) {
            playing = playerctl({QStringLiteral("status")}) == QLatin1String("Playing");
            if (!playing)
                QTest::qWait(100);
        }
    }
    QVERIFY2(playing, run.output().constData());
    QCOMPARE(playerctl({QStringLiteral("metadata"), QStringLiteral("xesam:url")}), expectedUrl);
    QCOMPARE(playerctl({QStringLiteral("metadata"), QStringLiteral("xesam:title")}), QStringLiteral("Opening"));

    QVERIFY(playerbus::quit());
    QVERIFY2(run.waitForExit(30000), run.output().constData());
    QVERIFY(!run.crashed());
    QCOMPARE(run.exitCode(), 0);
}

QTEST_MAIN(TreePlayTest)
#include "tst_treeplay.moc"
