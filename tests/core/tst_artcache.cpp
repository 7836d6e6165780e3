#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "core/artcache.h"

#include <csignal>
#include <sys/resource.h>

class TestArtCache : public QObject
{
    Q_OBJECT

private slots:
    void imageSignatures_data();
    void imageSignatures();
    void digestNames();
    void storeWritesWholeFilesOnly();
    void storeFailingPartwayLeavesNoFile();
};

void TestArtCache::imageSignatures_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("image");
    QTest::newRow("png") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) << true;
    QTest::newRow("jpeg") << QByteArray("\xff\xd8\xff\xe0\0\x10JFIF", 10) << true;
    QTest::newRow("gif") << QByteArray("GIF89a\x01\0\x01\0", 10) << true;
    QTest::newRow("webp") << QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16) << true;
    QTest::newRow("html error page") << QByteArray("<!DOCTYPE html><html>Not found</html>") << false;
    QTest::newRow("json error") << QByteArray("{\"error\":\"gone\"}") << false;
    QTest::newRow("text beginning with BM") << QByteArray("BMW owners club newsletter") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestArtCache::imageSignatures()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, image);
    QCOMPARE(artcache::looksLikeImage(data), image);
}

void TestArtCache::digestNames()
{
    // The cache names are part of the on-disk format: SHA-1, lower-case hex.
    QCOMPARE(artcache::digestName("abc"), QStringLiteral("a9993e364706816aba3e25717850c26c9cd0d89d"));
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    QVERIFY(artcache::dir().endsWith(QStringLiteral("/ZeruroRerori/Talven Player/art")));
}

void TestArtCache::storeWritesWholeFilesOnly()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("art/nested/cover.jpg"));
    QVERIFY(artcache::store(path, "\xff\xd8\xff" "data"));
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("\xff\xd8\xff" "data"));

    // A folder that cannot be made (a file stands in its way): failure, and
    // no file and no temporary left behind.
    QFile blocker(tmp.filePath(QStringLiteral("blocked")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QVERIFY(!artcache::store(tmp.filePath(QStringLiteral("blocked/cover.jpg")), "\xff\xd8\xff"));
    QCOMPARE(QDir(tmp.path()).entryList(QDir::Files), QStringList{QStringLiteral("blocked")});
}

// A write the file system cuts short (here a file-size limit, as a full disk
// would): failure, and neither a truncated cover nor a temporary is left
// where the next lookup would take it for a cover.
void TestArtCache::storeFailingPartwayLeavesNoFile()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("art/cover.jpg"));
    const QByteArray big = QByteArray("\xff\xd8\xff") + QByteArray(256 * 1024, 'x');
    rlimit saved {};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved;
    lower.rlim_cur = 64 * 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &lower), 0);
    const bool stored = artcache::store(path, big);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    QVERIFY(!stored);
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(QDir(tmp.filePath(QStringLiteral("art"))).entryList(QDir::Files | QDir::Hidden), QStringList());

    // The same cover stores whole once the space is there.
    QVERIFY(artcache::store(path, big));
    QCOMPARE(QFileInfo(path).size(), big.size());
}

QTEST_GUILESS_MAIN(TestArtCache)
#include "tst_artcache.moc"
