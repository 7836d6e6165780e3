#include <QTest>

#include "remote/importer.h"

class TestImporter : public QObject
{
    Q_OBJECT

private slots:
    void constructs() { Importer importer; QVERIFY(!importer.isBusy()); }
};

QTEST_GUILESS_MAIN(TestImporter)
#include "tst_importer.moc"
