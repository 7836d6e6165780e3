// Removing a password from the secret store, as the factory reset does it:
// a store that cannot be reached (none on the bus, or one that never
// answers) is told apart from one that is there and refuses. The bus is the
// test's own, with nothing to activate, so no real store can take the name.
#include "remote/secretstore.h"
#include "tests/support/hungsecretstore.h"

#include <QCoreApplication>
#include <QTest>

#include <optional>

class TestSecretRemoval : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void removalTellsUnreachableFromRefused_data();
    void removalTellsUnreachableFromRefused();
};

void TestSecretRemoval::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    SecretStore::setTimeout(700);
    QVERIFY(!testsupport::secretStoreOnBus());
}

void TestSecretRemoval::removalTellsUnreachableFromRefused_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<bool>("unreachable");

    // In this order: a store that never answers keeps later calls failing
    // until it is gone.
    QTest::newRow("no secret store on the bus") << QStringLiteral("none") << true;
    QTest::newRow("a store that answers and refuses") << QStringLiteral("refusing") << false;
    QTest::newRow("a store that never answers") << QStringLiteral("hung") << true;
}

void TestSecretRemoval::removalTellsUnreachableFromRefused()
{
    QFETCH(QString, store);
    QFETCH(bool, unreachable);

    std::optional<testsupport::HungSecretStore> standIn;
    if (store != QLatin1String("none")) {
        standIn.emplace(QStringLiteral(HUNGSECRETS),
                        store == QLatin1String("refusing") ? QStringList{QStringLiteral("--refuse")} : QStringList());
        QVERIFY(standIn->start());
    }

    QObject context;
    std::optional<SecretStore::Result> answer;
    SecretStore::removeAsync(QStringLiteral("attic"), &context, [&](const SecretStore::Result& r) { answer = r; });
    QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 10000);
    QCOMPARE(answer->status, SecretStore::Status::Failed);
    QVERIFY2(!answer->error.isEmpty(), "the user is told why");
    QCOMPARE(answer->unreachable, unreachable);

    const SecretStore::Result direct = SecretStore::remove(QStringLiteral("attic"));
    QCOMPARE(direct.status, SecretStore::Status::Failed);
    QCOMPARE(direct.unreachable, unreachable);
}

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("TP_SECRETREMOVAL_BUS"))
        return testsupport::rerunOnBusOfItsOwn(argc, argv, "TP_SECRETREMOVAL_BUS", NOSERVICES_CONF);
    QCoreApplication app(argc, argv);
    TestSecretRemoval test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_secretremoval.moc"
