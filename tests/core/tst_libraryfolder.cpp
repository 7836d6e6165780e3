/*
 * Checks how library folders are read from the settings, by writing raw INI bytes, loading them
 * and comparing the outcome. A data row holds the file content with the labels and paths expected
 * from it. Labels and paths are compared as two parallel lists, so order and count matter as well
 * as content.
 */
#include <QTest>

#include "core/libraryfolder.h"
#include "tests/core/rawconf.h"

class TestLibraryFolder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { rawconf::setNames(); }

    void loadFolders_data()
    {
        QTest::addColumn<QByteArray>("conf");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QStringList>("paths");

        QTest::newRow("no settings at all") << QByteArray() << QStringList() << QStringList();
        // Entry 1 has a label but no path and is dropped, so entry 2 becomes the sole folder in
        // the result.
        QTest::newRow("entry without a path skipped")
            << QByteArray("[library]\nfolders\\1\\label=First\nfolders\\2\\label=Second\n"
                          "folders\\2\\path=/m/second\nfolders\\size=2\n")
            << QStringList{"Second"} << QStringList{"/m/second"};
        // The quotes around the second path preserve its outer blanks in the INI text, so finding
        // them in the result shows that loading does not trim. /m/b occurs twice and both entries
        // stay.
        QTest::newRow("array order kept, nothing trimmed or merged")
            << QByteArray("[library]\nfolders\\1\\label=B\nfolders\\1\\path=/m/b\nfolders\\2\\label=A\n"
                          "folders\\2\\path=\" /m/a \"\nfolders\\3\\label=B again\nfolders\\3\\path=/m/b\n"
                          "folders\\size=3\n")
            << QStringList{"B", "A", "B again"} << QStringList{"/m/b", " /m/a ", "/m/b"};
        QTest::newRow("empty label kept")
            << QByteArray("[library]\nfolders\\1\\label=\nfolders\\1\\path=/m/x\nfolders\\size=1\n")
            << QStringList{""} << QStringList{"/m/x"};
        // The one array entry has no path, so the array yields nothing and the folder key is used.
        // Its label is the last part of the path: /home/u/Music gives Music.
        QTest::newRow("no usable entry: the single older value")
            << QByteArray("[library]\nfolder=/home/u/Music\nfolders\\1\\label=Nothing\nfolders\\size=1\n")
            << QStringList{"Music"} << QStringList{"/home/u/Music"};
        QTest::newRow("older value with a trailing separator")
            << QByteArray("[library]\nfolder=/home/u/Music/\n") << QStringList{"Music"}
            << QStringList{"/home/u/Music/"};
        // The root has no last part to name it by, so the path itself serves as the label.
        QTest::newRow("older value is the root folder")
            << QByteArray("[library]\nfolder=/\n") << QStringList{"/"} << QStringList{"/"};
        QTest::newRow("usable array wins over the older value")
            << QByteArray("[library]\nfolder=/old\nfolders\\1\\label=New\nfolders\\1\\path=/new\n"
                          "folders\\size=1\n")
            << QStringList{"New"} << QStringList{"/new"};
        QTest::newRow("empty older value") << QByteArray("[library]\nfolder=\n") << QStringList() << QStringList();
    }
    void loadFolders()
    {
        QFETCH(QByteArray, conf);
        QFETCH(QStringList, labels);
        QFETCH(QStringList, paths);
        rawconf::write(conf);
        const QList<LibraryFolder> folders = loadLibraryFolders();
        QCOMPARE(folderLabels(folders), labels);
        QCOMPARE(libraryFolderPaths(folders), paths);
        // Reading never rewrites the file.
        QCOMPARE(rawconf::read(), conf);
    }
};

QTEST_GUILESS_MAIN(TestLibraryFolder)
#include "tst_libraryfolder.moc"
