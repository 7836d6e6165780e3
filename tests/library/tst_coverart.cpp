/*
 * Checks how MusicLibrary finds a track's cover: the picture inside the audio file, written to a
 * cache folder, or else an image beside the file. A test copies a template with audio(), adds
 * pictures or images, rescans if the file needs a row, and asks through resolve(). The answer is
 * compared with cacheFile(), which works out the cache name on its own, and with the row read by
 * storedArt() over a second connection. The rescan has to follow the change to the file, since the
 * stored modification time goes into the cache name.
 */
#include "library/musiclibrary.h"
#include "tests/support/audiofiles.h"
#include "tests/support/testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using testsupport::Picture;

// The templates stay for the whole run, while init() makes work and lib new for each test. lib is
// declared after work, so it is destroyed first even where cleanup() did not run.
class TestCoverArt : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void embeddedCoverIsCachedOnce_data();
    void embeddedCoverIsCachedOnce();
    void frontCoverChoice_data();
    void frontCoverChoice();
    void nonImagePictureIsNotCached();
    void unwritableCacheFallsBackToFolderImage();
    void folderImages_data();
    void folderImages();
    void noCoverLooksAgainLater();
    void pathOutsideTheLibrary();
    void changedFileGetsNewCacheName();
    void storedEmptyAnswerIsKept();

private:
    QString audio(const QString& name, const QString& ext);
    QString resolve(const QString& path);
    QVariant storedArt(const QString& path);
    void setStoredArt(const QString& path, const QVariant& value);
    QString cacheFile(const QString& path, qint64 mtime, const QString& ext) const;
    void rescan() { lib->scan({ work->path() }); }

    QTemporaryDir templates { testsupport::testTmp() + QStringLiteral("/art-templates-XXXXXX") };
    QByteArray red, blue, png;
    QString artDir;
    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<MusicLibrary> lib;
};

void TestCoverArt::initTestCase()
{
    // Both names are part of AppDataLocation, where the tests look for the database and the art
    // folder, so they are set before artDir is worked out below.
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    registerTrackMetaTypes();
    QVERIFY(templates.isValid());
    // One half-second file per container, made once because the tests change their own copies and
    // leave the templates alone.
    for (const char* ext : { "mp3", "flac", "ogg", "m4a" }) {
        QString error;
        QVERIFY2(testsupport::makeAudio(templates.filePath(QStringLiteral("t.") + QLatin1String(ext)),
                                        { { QStringLiteral("title"), QStringLiteral("T") } }, 0.5, &error),
                 qPrintable(error));
    }
    QVERIFY(testsupport::makeImage(templates.filePath(QStringLiteral("red.jpg")), QStringLiteral("red")));
    QVERIFY(testsupport::makeImage(templates.filePath(QStringLiteral("blue.jpg")), QStringLiteral("blue")));
    QVERIFY(testsupport::makeImage(templates.filePath(QStringLiteral("green.png")), QStringLiteral("green")));
    red = testsupport::readAll(templates.filePath(QStringLiteral("red.jpg")));
    blue = testsupport::readAll(templates.filePath(QStringLiteral("blue.jpg")));
    png = testsupport::readAll(templates.filePath(QStringLiteral("green.png")));
    // The cache endings expected later, jpg and png, follow from the image bytes, so a template in
    // another format would make those tables wrong.
    QVERIFY(red.startsWith("\xFF\xD8") && blue.startsWith("\xFF\xD8") && png.startsWith("\x89PNG"));
    QVERIFY(red != blue);
    artDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/art");
}

void TestCoverArt::init()
{
    work = std::make_unique<QTemporaryDir>(testsupport::testTmp() + QStringLiteral("/art-XXXXXX"));
    QVERIFY(work->isValid());
    // Removes the database and the cached covers of the test before, while no library has them
    // open. Nothing here makes the folder again, so tests begin without an art folder.
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    lib = std::make_unique<MusicLibrary>();
}

void TestCoverArt::cleanup()
{
    // The library goes before the files it worked on. The second connection is dropped because
    // init() deletes the database file, and a connection left open would go on reading the old
    // one.
    lib.reset();
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    work.reset();
}

// Copies the template with this ending to name inside the work folder. name may hold a folder, as
// in "Album/song.mp3", which is made first. An existing file is not overwritten: the copy fails
// with a warning and the path is still returned.
QString TestCoverArt::audio(const QString& name, const QString& ext)
{
    const QString path = work->filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!QFile::copy(templates.filePath(QStringLiteral("t.") + ext), path))
        qWarning("copy to %s failed", qPrintable(path));
    return path;
}

// Returns the answer carried by artResolved. The spy is read right after the call, with no event
// loop in between, so the signal has to come before resolveArt() returns. Failures give texts in
// angle brackets, because an empty string is a real answer that means no cover.
QString TestCoverArt::resolve(const QString& path)
{
    QSignalSpy spy(lib.get(), &MusicLibrary::artResolved);
    lib->resolveArt(path);
    if (spy.size() != 1) {
        qWarning("artResolved came %d times", int(spy.size()));
        return QStringLiteral("<no single answer>");
    }
    if (spy.at(0).at(0).toString() != path)
        return QStringLiteral("<answer for another path>");
    return spy.at(0).at(1).toString();
}

// Reads art_url past the library, so a test sees what is stored and not just what is answered. The
// variant keeps NULL apart from an empty text, a difference the lookup depends on.
QVariant TestCoverArt::storedArt(const QString& path)
{
    QSqlDatabase db = QSqlDatabase::database(QStringLiteral("check"), false);
    if (!db.isValid()) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                           + QStringLiteral("/library.db"));
    }
    if (!db.isOpen() && !db.open())
        return QStringLiteral("<db not open>");
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT art_url FROM tracks WHERE path=?"));
    q.addBindValue(path);
    if (!q.exec() || !q.next())
        return QStringLiteral("<no row>");
    return q.value(0);
}

// Changes the row behind the library's back. An UPDATE that matches no row succeeds too, so the
// file must have been scanned before.
void TestCoverArt::setStoredArt(const QString& path, const QVariant& value)
{
    storedArt(path); // opens the connection
    QSqlQuery q(QSqlDatabase::database(QStringLiteral("check")));
    q.prepare(QStringLiteral("UPDATE tracks SET art_url=? WHERE path=?"));
    q.addBindValue(value);
    q.addBindValue(path);
    QVERIFY(q.exec());
}

// The name is the SHA-1 of the UTF-8 path with the time in seconds written straight after it. For
// "/m/a.mp3" and 0 the hashed text is "/m/a.mp30", and the 40 hex digits get the ending. A change
// of path or time therefore gives another name.
QString TestCoverArt::cacheFile(const QString& path, qint64 mtime, const QString& ext) const
{
    const QByteArray digest
        = QCryptographicHash::hash(path.toUtf8() + QByteArray::number(mtime), QCryptographicHash::Sha1).toHex();
    return artDir + QLatin1Char('/') + QString::fromLatin1(digest) + QLatin1Char('.') + ext;
}

// mime is the label put on the picture, cacheExt the ending expected. The last two rows show that
// the ending follows the bytes: a JPEG labelled image/webp, or not labelled, is still cached as
// jpg.
void TestCoverArt::embeddedCoverIsCachedOnce_data()
{
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("mime");
    QTest::addColumn<QString>("cacheExt");
    QTest::newRow("mp3, JPEG image/jpeg") << "mp3" << red << "image/jpeg" << "jpg";
    QTest::newRow("flac, PNG image/PNG") << "flac" << png << "image/PNG" << "png";
    QTest::newRow("ogg, PNG image/png") << "ogg" << png << "image/png" << "png";
    QTest::newRow("m4a, JPEG image/jpeg") << "m4a" << red << "image/jpeg" << "jpg";
    QTest::newRow("flac, JPEG labelled image/webp") << "flac" << red << "image/webp" << "jpg";
    QTest::newRow("flac, JPEG without MIME type") << "flac" << red << "" << "jpg";
}

void TestCoverArt::embeddedCoverIsCachedOnce()
{
    QFETCH(QString, ext);
    QFETCH(QByteArray, image);
    QFETCH(QString, mime);
    QFETCH(QString, cacheExt);
    const QString path = audio(QStringLiteral("Album/song.") + ext, ext);
    QVERIFY(testsupport::setPictures(path, { Picture { image, mime, QStringLiteral("Front Cover") } }));
    // A cover image beside the file loses to the embedded one.
    QVERIFY(QFile::copy(templates.filePath(QStringLiteral("blue.jpg")), work->filePath(QStringLiteral("Album/cover.jpg"))));
    // Comes after setPictures(), which rewrites the file: the row has to hold the final
    // modification time for the name below to match.
    rescan();
    const qint64 mtime = QFileInfo(path).lastModified().toSecsSinceEpoch();

    const QString expected = cacheFile(path, mtime, cacheExt);
    const QString answer = resolve(path);
    QCOMPARE(answer, QUrl::fromLocalFile(expected).toString());
    QCOMPARE(testsupport::readAll(expected), image);
    QCOMPARE(storedArt(path).toString(), answer);
    QCOMPARE(QDir(artDir).entryList(QDir::Files), QStringList { QFileInfo(expected).fileName() });

    // A deleted cache file is written again under the same name.
    QVERIFY(QFile::remove(expected));
    QCOMPARE(resolve(path), answer);
    QCOMPARE(testsupport::readAll(expected), image);

    // The stored answer is used without opening the audio file: with the
    // picture gone (same modification time, no rescan) it still comes back.
    QVERIFY(testsupport::setPictures(path, {}));
    QVERIFY(testsupport::setModified(path, mtime));
    QCOMPARE(resolve(path), answer);
}

void TestCoverArt::frontCoverChoice_data()
{
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QString>("secondType");
    QTest::addColumn<bool>("secondWins");
    QTest::newRow("flac: second is the front cover") << "flac" << "Front Cover" << true;
    QTest::newRow("mp3: second is the front cover") << "mp3" << "Front Cover" << true;
    QTest::newRow("flac: no front cover, first used") << "flac" << "Back Cover" << false;
    QTest::newRow("mp3: no front cover, first used") << "mp3" << "Artist" << false;
}

// The first picture is red and typed Other, the second blue with the type given by the row. Front
// Cover wins from second place; without one the first picture is taken. The file is not scanned,
// so the test reads the image behind the answer and does not predict its name.
void TestCoverArt::frontCoverChoice()
{
    QFETCH(QString, ext);
    QFETCH(QString, secondType);
    QFETCH(bool, secondWins);
    const QString path = audio(QStringLiteral("two.") + ext, ext);
    QVERIFY(testsupport::setPictures(path, { Picture { red, QStringLiteral("image/jpeg"), QStringLiteral("Other") },
                                             Picture { blue, QStringLiteral("image/jpeg"), secondType } }));
    const QString answer = resolve(path);
    QVERIFY(answer.startsWith(QLatin1String("file://")));
    QCOMPARE(testsupport::readAll(QUrl(answer).toLocalFile()), secondWins ? blue : red);
}

// The picture is labelled as a JPEG front cover but holds HTML text. The label must not be enough:
// nothing is cached and the image beside the file is answered.
void TestCoverArt::nonImagePictureIsNotCached()
{
    const QString path = audio(QStringLiteral("junk.flac"), QStringLiteral("flac"));
    QVERIFY(testsupport::setPictures(
        path, { Picture { QByteArrayLiteral("<html>not found</html>"), QStringLiteral("image/jpeg"),
                          QStringLiteral("Front Cover") } }));
    QVERIFY(QFile::copy(templates.filePath(QStringLiteral("green.png")), work->filePath(QStringLiteral("folder.png"))));
    rescan();
    QCOMPARE(resolve(path), QUrl::fromLocalFile(work->filePath(QStringLiteral("folder.png"))).toString());
    QVERIFY(QDir(artDir).entryList(QDir::Files).isEmpty());
}

void TestCoverArt::unwritableCacheFallsBackToFolderImage()
{
    const QString path = audio(QStringLiteral("Album/song.mp3"), QStringLiteral("mp3"));
    QVERIFY(testsupport::setPictures(path, { Picture { red, QStringLiteral("image/jpeg"), QStringLiteral("Front Cover") } }));
    rescan();
    // A plain file where the art folder belongs: nothing can be cached.
    QDir().mkpath(QFileInfo(artDir).absolutePath());
    QFile blocker(artDir);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    // No answer names a cache file that is not there.
    QCOMPARE(resolve(path), QString());
    // NULL leaves the question open. An empty text would be kept as the answer, as
    // storedEmptyAnswerIsKept() shows, and the folder image added next would not be found.
    QVERIFY(storedArt(path).isNull());
    const QString folderImage = work->filePath(QStringLiteral("Album/folder.jpg"));
    QVERIFY(QFile::copy(templates.filePath(QStringLiteral("blue.jpg")), folderImage));
    QCOMPARE(resolve(path), QUrl::fromLocalFile(folderImage).toString());

    // Once the folder can be made, the embedded cover is cached after all
    // (the stored folder image is kept until it vanishes).
    QVERIFY(QFile::remove(artDir));
    QVERIFY(QFile::remove(folderImage));
    const qint64 mtime = QFileInfo(path).lastModified().toSecsSinceEpoch();
    QCOMPARE(resolve(path), QUrl::fromLocalFile(cacheFile(path, mtime, QStringLiteral("jpg"))).toString());
    QCOMPARE(testsupport::readAll(cacheFile(path, mtime, QStringLiteral("jpg"))), red);
}

// Names have an order of preference that does not depend on the order in which the files were
// made. Letter case is ignored for the match but kept in the answer, as the ALBUMART.jpg row
// shows.
void TestCoverArt::folderImages_data()
{
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QString>("chosen");
    QTest::newRow("Cover.JPG before front.png, case kept")
        << QStringList { QStringLiteral("front.png"), QStringLiteral("Cover.JPG") } << "Cover.JPG";
    QTest::newRow("album.jpg before cover.jpg")
        << QStringList { QStringLiteral("cover.jpg"), QStringLiteral("album.jpg") } << "album.jpg";
    QTest::newRow("albumart.jpg before cover.jpeg")
        << QStringList { QStringLiteral("cover.jpeg"), QStringLiteral("ALBUMART.jpg") } << "ALBUMART.jpg";
    QTest::newRow("folder.png before FRONT.JPG")
        << QStringList { QStringLiteral("FRONT.JPG"), QStringLiteral("folder.png") } << "folder.png";
    QTest::newRow("other names ignored")
        << QStringList { QStringLiteral("back.jpg"), QStringLiteral("cover.gif"), QStringLiteral(".cover.jpg") }
        << "";
}

void TestCoverArt::folderImages()
{
    QFETCH(QStringList, present);
    QFETCH(QString, chosen);
    const QString path = audio(QStringLiteral("plain.mp3"), QStringLiteral("mp3"));
    for (const QString& name : present)
        QVERIFY(QFile::copy(templates.filePath(QStringLiteral("red.jpg")), work->filePath(name)));
    rescan();
    const QString expected = chosen.isEmpty() ? QString() : QUrl::fromLocalFile(work->filePath(chosen)).toString();
    QCOMPARE(resolve(path), expected);
    QVERIFY(!QDir(artDir).exists() || QDir(artDir).entryList(QDir::Files).isEmpty());
}

void TestCoverArt::noCoverLooksAgainLater()
{
    const QString path = audio(QStringLiteral("bare.ogg"), QStringLiteral("ogg"));
    rescan();
    QCOMPARE(resolve(path), QString());
    // Finding nothing is not recorded, so the next call looks again without a rescan.
    QVERIFY(storedArt(path).isNull());

    QVERIFY(QFile::copy(templates.filePath(QStringLiteral("red.jpg")), work->filePath(QStringLiteral("cover.jpg"))));
    const QString cover = QUrl::fromLocalFile(work->filePath(QStringLiteral("cover.jpg"))).toString();
    QCOMPARE(resolve(path), cover);
    QCOMPARE(storedArt(path).toString(), cover);

    // A stored folder image that vanished is looked for again.
    QVERIFY(QFile::remove(work->filePath(QStringLiteral("cover.jpg"))));
    QCOMPARE(resolve(path), QString());
    QVERIFY(storedArt(path).isNull());
}

void TestCoverArt::pathOutsideTheLibrary()
{
    const QString path = audio(QStringLiteral("loose.mp3"), QStringLiteral("mp3"));
    QVERIFY(testsupport::setPictures(path, { Picture { red, QStringLiteral("image/jpeg"), QStringLiteral("Front Cover") } }));
    // Makes the tables without scanning, so that "<no row>" below means an absent row; storedArt()
    // gives the same text when its query fails.
    QVERIFY(lib->ensureDb());
    const QString answer = resolve(path);
    // Without a row there is no stored time and the name is built with 0.
    QCOMPARE(answer, QUrl::fromLocalFile(cacheFile(path, 0, QStringLiteral("jpg"))).toString());
    QCOMPARE(storedArt(path).toString(), QStringLiteral("<no row>"));
}

void TestCoverArt::changedFileGetsNewCacheName()
{
    const QString path = audio(QStringLiteral("changing.flac"), QStringLiteral("flac"));
    QVERIFY(testsupport::setPictures(path, { Picture { red, QStringLiteral("image/jpeg"), QStringLiteral("Front Cover") } }));
    rescan();
    const QString first = resolve(path);
    QVERIFY(first.startsWith(QLatin1String("file://")));

    QVERIFY(testsupport::setPictures(path, { Picture { blue, QStringLiteral("image/jpeg"), QStringLiteral("Front Cover") } }));
    // Times count in whole seconds, so a second write within the same second could look unchanged.
    // Moving the file on by 60 makes the rescan notice it: a file written at 1000 is now at 1060.
    const qint64 later = QFileInfo(path).lastModified().toSecsSinceEpoch() + 60;
    QVERIFY(testsupport::setModified(path, later));
    rescan();
    QVERIFY(storedArt(path).isNull()); // the rescan cleared it

    const QString second = resolve(path);
    QCOMPARE(second, QUrl::fromLocalFile(cacheFile(path, later, QStringLiteral("jpg"))).toString());
    QVERIFY(second != first);
    QCOMPARE(testsupport::readAll(QUrl(second).toLocalFile()), blue);
    QCOMPARE(testsupport::readAll(QUrl(first).toLocalFile()), red); // the old file stays
}

// An empty text in the row is a settled answer, unlike NULL: the cover.jpg added afterwards is not
// looked for and the row stays as it is.
void TestCoverArt::storedEmptyAnswerIsKept()
{
    const QString path = audio(QStringLiteral("none.mp3"), QStringLiteral("mp3"));
    rescan();
    setStoredArt(path, QStringLiteral(""));
    QVERIFY(QFile::copy(templates.filePath(QStringLiteral("red.jpg")), work->filePath(QStringLiteral("cover.jpg"))));
    QCOMPARE(resolve(path), QString());
    QCOMPARE(storedArt(path), QVariant(QStringLiteral("")));
}

QTEST_GUILESS_MAIN(TestCoverArt)
#include "tst_coverart.moc"
