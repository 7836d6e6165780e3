// A folder that holds a file name which is not valid UTF-8 still shows every
// other entry: in the library tree (its rows, its arrows, a folder added to
// the queue), in the cover lookup among a folder's images and in the list of
// playlists.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QTreeView>
#include <QUrl>
#include <QtTest>

#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "app/librarytree.h"
#include "app/mainwindow.h"
#include "core/playliststore.h"
#include "library/musiclibrary.h"
#include "tests/support/testsupport.h"

using namespace librarytree;

class UndecodableNamesTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void everyGoodEntryListed_data();
    void everyGoodEntryListed();

private:
    // What the place named lists of the folder, as paths below it.
    QStringList listed(const QString& place, const QString& folder);
    QStringList treeRows(const QString& folder);
    QString work;
};

namespace {

// The first name readdir gives in a folder, as raw bytes.
QByteArray firstEntry(const QByteArray& folder)
{
    QByteArray first;
    if (DIR* dir = opendir(folder.constData())) {
        while (const dirent* entry = readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..") {
                first = name;
                break;
            }
        }
        closedir(dir);
    }
    return first;
}

// Adds names with a byte that is not UTF-8 until one of them is what
// readdir gives first, so that every other entry comes after one: where
// that lands depends on the file system.
bool plantOddNamesFirst(const QString& folder)
{
    const QByteArray raw = QFile::encodeName(folder);
    for (int i = 0; i < 200; ++i) {
        const QByteArray odd = raw + "/bad_\xff name " + QByteArray::number(i) + ".mp3";
        const int fd = ::open(odd.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        ::close(fd);
        if (firstEntry(raw).startsWith("bad_\xff"))
            return true;
    }
    return false;
}

bool touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write("x") == 1;
}

} // namespace

void UndecodableNamesTest::init()
{
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    work = testsupport::testTmp() + QStringLiteral("/odd-") + QString::fromLatin1(QTest::currentDataTag());
    QDir(work).removeRecursively();
    QVERIFY(QDir().mkpath(work));
}

QStringList UndecodableNamesTest::treeRows(const QString& folder)
{
    auto window = std::make_unique<MainWindow>();
    window->folders.clear();
    window->folders.append({QDir(folder).dirName(), folder});
    window->rebuildTree();
    const QList<QStandardItem*> top = window->treeModel->findItems(QDir(folder).dirName());
    if (top.size() != 1)
        return {QStringLiteral("<no top node>")};
    // Opens what shows an arrow, as a user would, and notes each row.
    QStringList out;
    QList<QStandardItem*> pending{top.first()};
    while (!pending.isEmpty()) {
        QStandardItem* item = pending.takeFirst();
        if (item->rowCount() > 0)
            window->treeView->expand(item->index());
        for (int row = 0; row < item->rowCount(); ++row) {
            QStandardItem* child = item->child(row);
            out.append(QDir(folder).relativeFilePath(child->data(PathRole).toString()));
            if (child->data(IsDirRole).toBool())
                pending.append(child);
        }
    }
    return out;
}

QStringList UndecodableNamesTest::listed(const QString& place, const QString& folder)
{
    if (place == QLatin1String("tree"))
        return treeRows(folder);
    if (place == QLatin1String("queue")) {
        auto window = std::make_unique<MainWindow>();
        QStringList out;
        for (const QString& path : window->audioPathsForPath(folder))
            out.append(QDir(folder).relativeFilePath(path));
        return out;
    }
    if (place == QLatin1String("cover")) {
        MusicLibrary library;
        const QString art = library.extractArt(folder + QStringLiteral("/song.mp3"), 0);
        return {QDir(folder).relativeFilePath(QUrl(art).toLocalFile())};
    }
    if (place == QLatin1String("playlists"))
        return PlaylistStore().names();
    return {};
}

void UndecodableNamesTest::everyGoodEntryListed_data()
{
    QTest::addColumn<QString>("place");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("expected");
    // Where odd names are planted: every folder of the fixture when empty.
    QTest::addColumn<QString>("oddIn");

    QTest::newRow("library tree rows and arrows")
        << QStringLiteral("tree")
        << QStringList{QStringLiteral("a.mp3"), QStringLiteral("b.flac"), QStringLiteral("c.ogg"),
                       QStringLiteral("notes.txt"), QStringLiteral("sub/only.opus")}
        << QStringList{QStringLiteral("sub"), QStringLiteral("a.mp3"), QStringLiteral("b.flac"),
                       QStringLiteral("c.ogg"), QStringLiteral("sub/only.opus")}
        << QString();
    QTest::newRow("arrow of a folder whose only audio follows an odd name")
        << QStringLiteral("tree")
        << QStringList{QStringLiteral("a.mp3"), QStringLiteral("sub/only.opus")}
        << QStringList{QStringLiteral("sub"), QStringLiteral("a.mp3"), QStringLiteral("sub/only.opus")}
        << QStringLiteral("sub");
    QTest::newRow("folder added to the queue")
        << QStringLiteral("queue")
        << QStringList{QStringLiteral("a.mp3"), QStringLiteral("B.flac"), QStringLiteral("c.ogg"),
                       QStringLiteral("sub/only.opus")}
        << QStringList{QStringLiteral("a.mp3"), QStringLiteral("B.flac"), QStringLiteral("c.ogg"),
                       QStringLiteral("sub/only.opus")}
        << QString();
    QTest::newRow("folder image for a track without a picture")
        << QStringLiteral("cover")
        << QStringList{QStringLiteral("song.mp3"), QStringLiteral("Folder.jpg")}
        << QStringList{QStringLiteral("Folder.jpg")}
        << QString();
    QTest::newRow("list of playlists")
        << QStringLiteral("playlists")
        << QStringList{QStringLiteral("Evening.m3u8"), QStringLiteral(".dotted.m3u8"), QStringLiteral("LOUD.M3U8"),
                       QStringLiteral("notes.txt")}
        << QStringList{QStringLiteral(".dotted"), QStringLiteral("Evening"), QStringLiteral("LOUD")}
        << QString();
}

void UndecodableNamesTest::everyGoodEntryListed()
{
    QFETCH(QString, place);
    QFETCH(QStringList, files);
    QFETCH(QStringList, expected);
    QFETCH(QString, oddIn);

    // The playlists are listed from where the store keeps them.
    const QString dir = place == QLatin1String("playlists")
        ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/playlists")
        : work;
    QSet<QString> folders{dir};
    for (const QString& file : std::as_const(files)) {
        QVERIFY(touch(dir + QLatin1Char('/') + file));
        folders.insert(QFileInfo(dir + QLatin1Char('/') + file).absolutePath());
    }
    if (!oddIn.isEmpty())
        folders = {dir + QLatin1Char('/') + oddIn};
    for (const QString& each : std::as_const(folders))
        QVERIFY2(plantOddNamesFirst(each), qPrintable(each));

    QCOMPARE(listed(place, dir), expected);
}

QTEST_MAIN(UndecodableNamesTest)
#include "tst_undecodablenames.moc"
