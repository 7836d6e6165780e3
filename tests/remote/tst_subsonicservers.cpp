#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QUrlQuery>

#include <cstdio>

#include "remote/secretstore.h"
#include "remote/subsonicclient.h"
#include "tests/support/testsupport.h"

// Runs under a private session bus with an unlocked gnome-keyring. Cases
// without any secret service run this binary again as a child process on a
// second private bus where nothing can be activated.

namespace {

// Array order follows the list, so comparing two results with QCOMPARE checks every field and the
// order of the servers in one step. The same format carries lists to and from the child process.
QJsonArray toJson(const QList<SubsonicServer>& list)
{
    QJsonArray a;
    for (const SubsonicServer& s : list)
        a.append(QJsonObject{{"id", s.id}, {"name", s.name}, {"url", s.url}, {"user", s.user}, {"password", s.password}});
    return a;
}

// Inverse of toJson(). The fields are filled by position, so their order here must match
// SubsonicServer. A missing or non-string value turns into an empty string instead of an error.
QList<SubsonicServer> fromJson(const QJsonArray& a)
{
    QList<SubsonicServer> list;
    for (const QJsonValue& v : a) {
        const QJsonObject o = v.toObject();
        list.append({o.value("id").toString(), o.value("name").toString(), o.value("url").toString(),
                     o.value("user").toString(), o.value("password").toString()});
    }
    return list;
}

// The id comes from newId() on each call, so a test has to keep the returned record to find its
// secret later. With the name "Alpha" the host becomes alpha.example and the user becomes
// user-Alpha.
SubsonicServer makeServer(const QString& name, const QString& password)
{
    return {SubsonicClient::newId(), name, QStringLiteral("http://%1.example:4533").arg(name.toLower()),
            QStringLiteral("user-") + name, password};
}

// Child modes, chosen by TP_SUBSONIC_CHILD:
//   dump       print servers() as JSON
//   save       saveServers(the JSON list in TP_SUBSONIC_LIST), then dump
//   resave     saveServers(servers()), then dump
//   unknown    servers() while every store read fails (a wait of 0 ms),
//              then, with the store answering again, saveServers of that
//              list, then dump
// The JSON printed is {"servers": […], "ms": elapsed}.
int runChild(const QByteArray& mode)
{
    // Started before the mode is handled, so "ms" covers the save and the final servers() as well.
    // The tests compare it with 10000 to notice a store access that hangs.
    QElapsedTimer timer;
    timer.start();
    // "dump" has no branch of its own: it falls through to the final servers() call, as would any
    // mode not listed here.
    if (mode == "save") {
        const QJsonArray list = QJsonDocument::fromJson(qgetenv("TP_SUBSONIC_LIST")).array();
        SubsonicClient::saveServers(fromJson(list));
    } else if (mode == "resave") {
        SubsonicClient::saveServers(SubsonicClient::servers());
    } else if (mode == "unknown") {
        // The zero wait applies to this one servers() call only. The default is restored right
        // after it, because the save further down must be able to reach the store.
        SecretStore::setTimeout(0);
        const QList<SubsonicServer> list = SubsonicClient::servers();
        SecretStore::setTimeout(SecretStore::defaultTimeoutMs);
        // Wait (bounded) until the abandoned read has finished, so the save
        // below really reaches the store.
        for (int i = 0; i < 200 && SecretStore::read(QStringLiteral("probe")).status == SecretStore::Status::Failed; ++i)
            QThread::msleep(50);
        // The loop may also end by giving up after 200 sleeps of 50 ms, about 10 seconds, so the
        // status is asked once more. "probe" is no server's id; only the status matters, and
        // anything but Failed means the store answered. Leaving here avoids a save that would
        // prove nothing.
        if (SecretStore::read(QStringLiteral("probe")).status == SecretStore::Status::Failed)
            return 3;
        SubsonicClient::saveServers(list);
        // Confirms that the list just saved really had no passwords. Leaving with 3 or 4 prints no
        // JSON, so child() returns an empty object and the calling test fails on its isEmpty()
        // check.
        for (const SubsonicServer& s : list) {
            if (!s.password.isEmpty())
                return 4; // the read was meant to fail
        }
    }
    // This is what the saving process itself sees afterwards. To learn what outlives the process,
    // a test starts another child with "dump".
    const QList<SubsonicServer> list = SubsonicClient::servers();
    const QJsonObject out{{"servers", toJson(list)}, {"ms", qint64(timer.elapsed())}};
    // child() parses the whole of standard output as one JSON document, so nothing else may be
    // printed there. Warnings are expected on standard error, where the tests count them.
    std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fflush(stdout);
    return 0;
}

} // namespace

class TestSubsonicServers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void threeServersRoundTrip();
    void clearTextPasswordMigrated_data();
    void clearTextPasswordMigrated();
    void removedServerTakesItsSecret();
    void emptyPasswordRemovesSecret();
    void emptyListRemovesEverySecret();
    void serverLookup();
    void streamAndCoverUrls();

    void noSecretServiceNoClearTextNoHang();
    void unreadablePasswordIsNotErased();
    void clearTextKeptWhileStoreRefuses();
    void lockedStore(); // last: it leaves the collection locked

private:
    QString lookup(const QString& id);
    int itemCount(const QString& id);
    bool lockDefaultCollection();
    QByteArray configText() const;
    bool startEmptyBus();
    QJsonObject child(const QByteArray& mode, const QList<SubsonicServer>& list = {}, QByteArray* err = nullptr,
                      bool emptyBus = true);

    // The daemon of the second bus, started once in initTestCase() and shared by all children that
    // must find no secret service. The test process itself stays on its own session bus.
    QProcess emptyBus;
    QString emptyBusAddress;
};

void TestSubsonicServers::initTestCase()
{
    // A failed check in initTestCase() makes Qt Test skip all test functions, so without a bus,
    // secret-tool or the second daemon no test runs half equipped.
    QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"), "needs the KEYRING test runner");
    QVERIFY(!QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty());
    QVERIFY(startEmptyBus());
}

void TestSubsonicServers::cleanupTestCase()
{
    // The daemon was started with --nofork, so this process is the bus itself and killing it
    // leaves no detached daemon behind.
    if (emptyBus.state() != QProcess::NotRunning) {
        emptyBus.kill();
        emptyBus.waitForFinished(5000);
    }
}

void TestSubsonicServers::init()
{
    // The empty list is saved while the old records still exist, since these hold the ids under
    // which the secrets are filed. Clearing the settings first would drop those ids. The clear()
    // then removes whatever a test wrote to the settings directly.
    SubsonicClient::saveServers({});
    QSettings().clear();
}

// Asks secret-tool, a separate program, so the answer comes from the store and not from anything
// the client holds in memory. The "user" attribute carries the record's id, not its user name. A
// missing secret and a locked one both give an empty string; itemCount() tells these two apart.
QString TestSubsonicServers::lookup(const QString& id)
{
    QByteArray out;
    const int rc = testsupport::run(QStringLiteral("secret-tool"),
                                    {"lookup", "server", SecretStore::serviceName(), "user", id}, &out, nullptr,
                                    30000);
    return rc == 0 ? QString::fromUtf8(out) : QString();
}

// Items of the program under that id, locked ones included.
int TestSubsonicServers::itemCount(const QString& id)
{
    using Attributes = QMap<QString, QString>;
    // QtDBus can only marshal a string map as a call argument once its type is registered.
    // Repeating the registration on later calls changes nothing.
    qDBusRegisterMetaType<Attributes>();
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                       "org.freedesktop.Secret.Service", "SearchItems");
    call << QVariant::fromValue(Attributes{{"server", SecretStore::serviceName()}, {"user", id}});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 30000);
    // SearchItems answers with two lists of object paths, the unlocked items and the locked ones.
    // The value -1 keeps a failed call distinct from 0 items found.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return -1;
    // Adding both lists makes the count independent of locking: an item that moves from the first
    // list to the second still counts as 1.
    return int(qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0)).size()
               + qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).size());
}

// Lock takes object paths, so the alias "default" is first resolved to the path of its collection.
// The result says only that the service replied without an error; lockedStore() confirms the
// effect with a lookup.
bool TestSubsonicServers::lockDefaultCollection()
{
    QDBusMessage alias = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                        "org.freedesktop.Secret.Service", "ReadAlias");
    alias << QStringLiteral("default");
    const QDBusMessage path = QDBusConnection::sessionBus().call(alias, QDBus::Block, 30000);
    if (path.type() != QDBusMessage::ReplyMessage || path.arguments().isEmpty())
        return false;
    QDBusMessage lock = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                       "org.freedesktop.Secret.Service", "Lock");
    lock << QVariant::fromValue(QList<QDBusObjectPath>{qdbus_cast<QDBusObjectPath>(path.arguments().at(0))});
    return QDBusConnection::sessionBus().call(lock, QDBus::Block, 30000).type() == QDBusMessage::ReplyMessage;
}

QByteArray TestSubsonicServers::configText() const
{
    // sync() writes out this process's pending changes and takes in those made by a child, so the
    // file read next is current. A file that cannot be opened gives empty text.
    QSettings().sync();
    QFile f(QSettings().fileName());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool TestSubsonicServers::startEmptyBus()
{
    // A session bus that knows no service files: nothing can be activated,
    // so no secret service will ever answer on it.
    const QString conf = testsupport::testTmp() + QStringLiteral("/empty-bus.conf");
    QFile f(conf);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // With a tmpdir listen address the daemon picks its own socket name, so the address is known
    // only after the daemon has printed it.
    f.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:tmpdir=" + testsupport::testTmp().toUtf8() +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // The text must be on disk before dbus-daemon starts and reads it; closing the file flushes
    // the buffer.
    f.close();
    emptyBus.start(QStringLiteral("dbus-daemon"), {"--config-file=" + conf, "--nofork", "--print-address=1"});
    if (!emptyBus.waitForStarted(10000))
        return false;
    QElapsedTimer t;
    t.start();
    // Data may arrive in pieces, so the loop waits for a full line, for about 30 seconds at most.
    // If nothing arrived, the address stays empty and the function returns false, which fails
    // initTestCase().
    while (!emptyBus.canReadLine() && t.elapsed() < 30000)
        emptyBus.waitForReadyRead(1000);
    emptyBusAddress = QString::fromUtf8(emptyBus.readLine()).trimmed();
    return !emptyBusAddress.isEmpty();
}

// Runs this binary again in the given mode and returns the JSON it printed. The child inherits the
// environment and so works on the same settings. By default it is put on the empty bus; a test
// that needs the real store must pass false as the last argument. An empty object means that the
// child ran longer than 60 seconds or ended without printing.
QJsonObject TestSubsonicServers::child(const QByteArray& mode, const QList<SubsonicServer>& list, QByteArray* err,
                                       bool onEmptyBus)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TP_SUBSONIC_CHILD", QString::fromLatin1(mode));
    env.insert("TP_SUBSONIC_LIST", QString::fromUtf8(QJsonDocument(toJson(list)).toJson(QJsonDocument::Compact)));
    if (onEmptyBus)
        env.insert("DBUS_SESSION_BUS_ADDRESS", emptyBusAddress);
    p.setProcessEnvironment(env);
    p.start(QCoreApplication::applicationFilePath(), {});
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(5000);
        return {};
    }
    // The text is replaced, not appended, so a test that reuses one buffer counts only the
    // warnings of its latest child.
    if (err)
        *err = p.readAllStandardError();
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

void TestSubsonicServers::threeServersRoundTrip()
{
    // The passwords include non-ASCII letters, a space and the characters = and &, so a loss in
    // encoding on the way to the store or through the JSON would show.
    const QList<SubsonicServer> list{makeServer("Alpha", "pw-alpha"), makeServer("Beta", "pässwörd beta"),
                                     makeServer("Gamma", "pw=&gamma")};
    SubsonicClient::saveServers(list);

    for (const SubsonicServer& s : list)
        QCOMPARE(lookup(s.id), s.password);
    const QByteArray conf = configText();
    // Finding an id first shows that the file was really read and holds the records; only then do
    // the checks for absent text mean anything.
    QVERIFY(conf.contains(list.at(1).id.toUtf8()));
    for (const SubsonicServer& s : list) {
        QVERIFY2(!conf.contains(s.password.toUtf8()), conf.constData());
        // Even the key name must be missing, so an empty password entry would fail too.
        QVERIFY(!conf.contains("password"));
    }

    // Same records, same order, passwords included: here (from the cache)
    // and in a fresh process (from the store).
    QCOMPARE(toJson(SubsonicClient::servers()), toJson(list));
    QCOMPARE(child("dump", {}, nullptr, false).value("servers").toArray(), toJson(list));
}

// A password left in the settings file in clear, as its own value or (by
// an earlier version) in the URL, is used, moved to the store and then
// gone from the file; the URL is read and left without it.
void TestSubsonicServers::clearTextPasswordMigrated_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("password"); // the entry's own value
    QTest::addColumn<QString>("user");     // as read back
    QTest::newRow("password value") << "http://old.example" << "clear-secret" << "olduser";
    QTest::newRow("password in the URL") << "http://olduser:clear-secret@old.example" << "" << "olduser";
    QTest::newRow("user and password in the URL") << "http://urluser:clear-secret@old.example" << "" << "urluser";
}

void TestSubsonicServers::clearTextPasswordMigrated()
{
    QFETCH(QString, url);
    QFETCH(QString, password);
    QFETCH(QString, user);
    const QString id = SubsonicClient::newId();
    {
        QSettings s;
        s.beginWriteArray("subsonic/servers", 1);
        s.setArrayIndex(0);
        s.setValue("id", id);
        s.setValue("name", "Old");
        s.setValue("url", url);
        s.setValue("user", "olduser");
        if (!password.isEmpty())
            s.setValue("password", password);
        s.endArray();
    }
    QVERIFY(configText().contains("clear-secret"));

    const QList<SubsonicServer> list = SubsonicClient::servers();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.first().password, QStringLiteral("clear-secret"));
    QCOMPARE(list.first().url, QStringLiteral("http://old.example"));
    QCOMPARE(list.first().user, user);
    QCOMPARE(lookup(id), QStringLiteral("clear-secret"));
    QVERIFY2(!configText().contains("clear-secret"), configText().constData());
    QVERIFY(!configText().contains("password"));
    const QJsonObject fresh = child("dump", {}, nullptr, false).value("servers").toArray().at(0).toObject();
    QCOMPARE(fresh["password"].toString(), QStringLiteral("clear-secret"));
    QCOMPARE(fresh["url"].toString(), QStringLiteral("http://old.example"));
    QCOMPARE(fresh["user"].toString(), user);
}

void TestSubsonicServers::removedServerTakesItsSecret()
{
    const QList<SubsonicServer> list{makeServer("Alpha", "a1"), makeServer("Beta", "b2"), makeServer("Gamma", "c3")};
    SubsonicClient::saveServers(list);
    // Beta is removed just by being left out of the saved list. Its secret has to go with it,
    // while those of its neighbours stay.
    SubsonicClient::saveServers({list.at(0), list.at(2)});
    QCOMPARE(lookup(list.at(0).id), QStringLiteral("a1"));
    QCOMPARE(lookup(list.at(1).id), QString());
    QCOMPARE(lookup(list.at(2).id), QStringLiteral("c3"));
    QVERIFY(!configText().contains(list.at(1).id.toUtf8()));
    QCOMPARE(SubsonicClient::servers().size(), 2);
}

void TestSubsonicServers::emptyPasswordRemovesSecret()
{
    SubsonicServer a = makeServer("Alpha", "a1");
    SubsonicClient::saveServers({a});
    QCOMPARE(lookup(a.id), QStringLiteral("a1"));
    // The client knew this password, so an empty one now means removal.
    // unreadablePasswordIsNotErased() covers the opposite case, where the field is empty because
    // the read failed.
    a.password.clear();
    SubsonicClient::saveServers({a});
    QCOMPARE(lookup(a.id), QString());
    QCOMPARE(SubsonicClient::server(a.id).password, QString());
    QCOMPARE(child("dump", {}, nullptr, false).value("servers").toArray().at(0)["password"].toString(), QString());

    // A changed password replaces the stored one.
    a.password = QStringLiteral("new");
    SubsonicClient::saveServers({a});
    a.password = QStringLiteral("newer");
    SubsonicClient::saveServers({a});
    QCOMPARE(lookup(a.id), QStringLiteral("newer"));
}

void TestSubsonicServers::emptyListRemovesEverySecret()
{
    const QList<SubsonicServer> list{makeServer("Alpha", "a1"), makeServer("Beta", "b2")};
    SubsonicClient::saveServers(list);
    SubsonicClient::saveServers({});
    for (const SubsonicServer& s : list)
        QCOMPARE(lookup(s.id), QString());
    QByteArray out;
    // The lookups above cover only the ids of this test. This search goes by the service name
    // alone and so finds any item left under it, whatever its id.
    testsupport::run(QStringLiteral("secret-tool"), {"search", "--all", "server", SecretStore::serviceName()}, &out,
                     nullptr, 30000);
    QVERIFY2(out.trimmed().isEmpty(), out.constData());
    QVERIFY(SubsonicClient::servers().isEmpty());
    QSettings s;
    // beginReadArray() returns the stored size, which is also 0 when the array does not exist.
    QCOMPARE(s.beginReadArray("subsonic/servers"), 0);
}

// Covers odd records: of the three saved, the one without id is dropped, while the two sharing an
// id both stay, and a lookup by that id returns the first. Ids are matched with regard to case,
// and an unknown or empty id gives an empty record. Saving the loaded list back must keep both
// twins, hence the stored size of 2.
void TestSubsonicServers::serverLookup()
{
    SubsonicServer first = makeServer("First", "p1");
    SubsonicServer twin = first;
    twin.name = QStringLiteral("Twin");
    SubsonicServer noId = makeServer("NoId", "p3");
    noId.id.clear();
    SubsonicClient::saveServers({noId, first, twin});

    QCOMPARE(SubsonicClient::servers().size(), 2); // the entry without id never reaches anyone
    QCOMPARE(SubsonicClient::server(first.id).name, QStringLiteral("First"));
    QCOMPARE(SubsonicClient::server(first.id).password, QStringLiteral("p1"));
    QVERIFY(SubsonicClient::server(QString()).id.isEmpty());
    QVERIFY(SubsonicClient::server(first.id.toUpper()).id.isEmpty());
    QVERIFY(SubsonicClient::server(QStringLiteral("nope")).url.isEmpty());

    SubsonicClient::saveServers(SubsonicClient::servers());
    QSettings s;
    QCOMPARE(s.beginReadArray("subsonic/servers"), 2);
}

void TestSubsonicServers::streamAndCoverUrls()
{
    SubsonicServer s = makeServer("Home", "sesame");
    // The spaces around the address and the two slashes at its end must disappear: the expected
    // path is /sub/rest/stream.view, with single slashes.
    s.url = QStringLiteral(" http://127.0.0.1:4533/sub// ");
    SubsonicServer noPassword = makeServer("Half", "");
    SubsonicClient::saveServers({s, noPassword});

    const QUrl stream(SubsonicClient::streamUrl(SubsonicClient::trackUri(s.id, QStringLiteral("dir/so 1"))));
    QCOMPARE(stream.adjusted(QUrl::RemoveQuery).toString(), QStringLiteral("http://127.0.0.1:4533/sub/rest/stream.view"));
    const QUrlQuery q(stream);
    QCOMPARE(q.queryItemValue("id", QUrl::FullyDecoded), QStringLiteral("dir/so 1"));
    QCOMPARE(q.queryItemValue("u"), s.user);
    // The salt is not known in advance, so it is taken from the URL's "s" and the token is
    // computed again from it: the hex MD5 of the password followed by the salt.
    QCOMPARE(q.queryItemValue("t").toLatin1(),
             QCryptographicHash::hash(("sesame" + q.queryItemValue("s")).toUtf8(), QCryptographicHash::Md5).toHex());

    // Signing needs a password, so a server without one gets an empty stream URL, and so does a
    // track whose server id is not in the list.
    QVERIFY(SubsonicClient::streamUrl(SubsonicClient::trackUri(noPassword.id, "x")).isEmpty());
    QVERIFY(SubsonicClient::streamUrl(SubsonicClient::trackUri(SubsonicClient::newId(), "x")).isEmpty());

    // The cover URL needs the record only; a server without password still gets one.
    QVERIFY(!SubsonicClient::coverArtUrl(noPassword, "c").isEmpty());
}

void TestSubsonicServers::noSecretServiceNoClearTextNoHang()
{
    const QList<SubsonicServer> list{makeServer("Alpha", "nobus-a"), makeServer("Beta", "nobus-b"),
                                     makeServer("Gamma", "nobus-c")};
    QByteArray err;
    const QJsonObject out = child("save", list, &err);
    QVERIFY2(!out.isEmpty(), err.constData());
    // Kept for this run…
    QCOMPARE(out.value("servers").toArray(), toJson(list));
    QVERIFY2(out.value("ms").toInt() < 10000, qPrintable(QString::number(out.value("ms").toInt())));
    // …never written in clear, and one warning said so.
    const QByteArray conf = configText();
    QVERIFY(conf.contains(list.at(0).id.toUtf8()));
    QVERIFY(!conf.contains("nobus-"));
    QVERIFY(!conf.contains("password"));
    // Three passwords fail to be stored and the list is read again afterwards, yet the whole run
    // may warn only once.
    QCOMPARE(err.count("[subsonic] secret store unavailable"), 1);
    QVERIFY(!err.contains("nobus-"));
    // The lookup runs on the test's own bus, where a store does answer, and so shows that the
    // child on the empty bus put nothing there.
    for (const SubsonicServer& s : list)
        QCOMPARE(lookup(s.id), QString());

    // The next run knows the servers, but not their passwords.
    const QJsonArray next = child("dump").value("servers").toArray();
    // Compare with the first child: that process could still return the passwords it had been
    // given, whereas this one finds the three records with empty passwords.
    QCOMPARE(next.size(), 3);
    QCOMPARE(next.at(0)["password"].toString(), QString());
}

void TestSubsonicServers::unreadablePasswordIsNotErased()
{
    const SubsonicServer a = makeServer("Alpha", "keep-me");
    const SubsonicServer b = makeServer("Beta", "drop-me");
    SubsonicClient::saveServers({a, b});

    // A run whose reads failed saves the list back unchanged: passwords it
    // could not read are unknown, not empty, and keep their secrets.
    QByteArray err;
    const QJsonObject out = child("unknown", {}, &err, false);
    QVERIFY2(!out.isEmpty(), err.constData());
    // The child saved and then read again with the store answering, so both records must still be
    // listed; the lookups below show that their secrets survived that save.
    QCOMPARE(out.value("servers").toArray().size(), 2);
    QCOMPARE(lookup(a.id), QStringLiteral("keep-me"));
    QCOMPARE(lookup(b.id), QStringLiteral("drop-me"));
    QCOMPARE(child("dump", {}, nullptr, false).value("servers").toArray().at(0)["password"].toString(),
             QStringLiteral("keep-me"));

    // The same from a run without any secret service at all.
    QVERIFY(!child("resave", {}, &err).isEmpty());
    QCOMPARE(lookup(a.id), QStringLiteral("keep-me"));
}

void TestSubsonicServers::clearTextKeptWhileStoreRefuses()
{
    const QString id = SubsonicClient::newId();
    {
        QSettings s;
        s.beginWriteArray("subsonic/servers", 1);
        s.setArrayIndex(0);
        s.setValue("id", id);
        s.setValue("url", "http://old.example");
        s.setValue("user", "olduser");
        s.setValue("password", "old-clear");
        s.endArray();
    }
    // Without a store the old clear-text password is used and stays where it
    // was, also through a save of the unchanged list.
    const QJsonObject out = child("resave");
    QCOMPARE(out.value("servers").toArray().at(0)["password"].toString(), QStringLiteral("old-clear"));
    // Only the file is examined here. Calling servers() in this process would reach the real store
    // and move the password before the check.
    QVERIFY(configText().contains("old-clear"));

    // With the store back, the next read moves it.
    QCOMPARE(child("dump", {}, nullptr, false).value("servers").toArray().at(0)["password"].toString(),
             QStringLiteral("old-clear"));
    QVERIFY(!configText().contains("old-clear"));
    QCOMPARE(lookup(id), QStringLiteral("old-clear"));
}

void TestSubsonicServers::lockedStore()
{
    const SubsonicServer a = makeServer("Alpha", "locked-a");
    const SubsonicServer b = makeServer("Beta", "locked-b");
    SubsonicClient::saveServers({a, b});
    // Taken before locking as a baseline, so that the same count of 1 later shows that the item
    // survived.
    QCOMPARE(itemCount(a.id), 1);
    QVERIFY(lockDefaultCollection());
    QCOMPARE(lookup(a.id), QString()); // nobody can read it now

    // A locked store cannot be read: the passwords are unknown, one warning
    // says so, and saving the list back erases nothing.
    QByteArray err;
    const QJsonObject out = child("resave", {}, &err, false);
    QVERIFY2(!out.isEmpty(), err.constData());
    QVERIFY2(out.value("ms").toInt() < 10000, qPrintable(QString::number(out.value("ms").toInt())));
    QCOMPARE(out.value("servers").toArray().at(0)["password"].toString(), QString());
    QCOMPARE(err.count("[subsonic] secret store unavailable"), 1);
    // lookup() could not prove this, since it returns an empty string for a locked item just as
    // for a deleted one.
    QCOMPARE(itemCount(a.id), 1);
    QCOMPARE(itemCount(b.id), 1);

    // A new password for a locked store is kept for the run, never in clear.
    SubsonicServer changed = a;
    changed.password = QStringLiteral("locked-new");
    const QJsonObject saved = child("save", {changed}, &err, false);
    QCOMPARE(saved.value("servers").toArray().at(0)["password"].toString(), QStringLiteral("locked-new"));
    // Every password in this test starts with "locked-", so one search covers the old ones and the
    // new one.
    QVERIFY(!configText().contains("locked-"));
    QVERIFY(!configText().contains("password"));
    QCOMPARE(err.count("[subsonic] secret store unavailable"), 1);
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // These names decide which file a default QSettings opens, so they are set before the first
    // use and before the roles part. A child passes through here too and therefore opens the same
    // file.
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    const QByteArray mode = qgetenv("TP_SUBSONIC_CHILD");
    if (!mode.isEmpty())
        return runChild(mode);
    // Created only in the parent role: a child has already returned, so it never runs tests or
    // starts a bus daemon of its own.
    TestSubsonicServers t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_subsonicservers.moc"
