/*
 * Exercises YtDlpManager, which checks for, downloads, installs and removes an own copy of yt-dlp,
 * against a local HTTPS server. A download goes through fixed steps: fetch the checksum list, open
 * a temporary file, fetch the asset into it, compare its digest, put it in place, run it with
 * --version and record the version it prints. The tests break one step at a time and check the
 * message, the requests made, the files left behind and whether the copy was run. The managed file
 * and the recorded version outlast a manager, so init() clears them before each test.
 */
#include "remote/ytdlpmanager.h"

#include "core/keys.h"
#include "core/settings.h"
#include "remote/ytdlp.h"
#include "tests/support/httpserver.h"
#include "tests/support/stallmeter.h"
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <memory>

#include <sys/resource.h>

using testsupport::HttpResponse;
using testsupport::HttpServer;

namespace {

// The paths the manager has to request when it is given the bases from makeManager(). The server
// answers by path, so a change in how the manager builds its addresses shows up here as a failed
// request or a wrong count.
const QByteArray apiPath = "/api/repos/yt-dlp/yt-dlp/releases/latest";
const QByteArray dlDir = "/dl/yt-dlp/yt-dlp/releases/latest/download/";
const QByteArray sumsPath = dlDir + "SHA2-256SUMS";
constexpr int longWait = 30000;

// Gives lower-case hex, 64 characters long, the form the checksum lists below are built from.
QByteArray sha256Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

HttpResponse body(const QByteArray& b, int status = 200)
{
    HttpResponse r;
    r.status = status;
    r.body = b;
    return r;
}

HttpResponse redirect(const QUrl& to)
{
    HttpResponse r;
    r.status = 302;
    r.headers.append({"Location", to.toEncoded()});
    return r;
}

// Returns empty bytes for a file that is missing or cannot be opened, so a comparison with
// expected content fails instead of stopping here.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates missing parent folders and replaces an existing file. A failing check in here returns
// from this helper only; the test is marked as failed, but its own code runs on.
void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}

using testsupport::statusKb;

// Lets VmHWM measure from here on.
void resetPeakRss()
{
    // Writing 5 here makes Linux reset the peak to the current resident size. If the file cannot
    // be opened, the peak keeps its earlier value.
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// Works on the stored key directly, without a manager. An empty version removes the key instead of
// storing an empty text, which is the state before a first install.
void setRecordedVersion(const QString& v)
{
    if (v.isEmpty())
        QSettings().remove(QStringLiteral("ytdlp/managedVersion"));
    else
        QSettings().setValue(QStringLiteral("ytdlp/managedVersion"), v);
}

} // namespace

// Slots with a _data twin run once per row, with init() before and cleanup() after each row.
class TestYtDlpManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void locationStatics();
    void checkLatest_data();
    void checkLatest();
    void fullInstall_data();
    void fullInstall();
    void downloadStreamsToDisk();
    void shortWriteDiscarded();
    void rejectedDownload_data();
    void rejectedDownload();
    void untrustedCertificate_data();
    void untrustedCertificate();
    void tempFileCannotBeOpened();
    void unrunnableCopyRemoved_data();
    void unrunnableCopyRemoved();
    void busyDuringCheck();
    void hungServiceFailsAfterTheTimeout_data();
    void hungServiceFailsAfterTheTimeout();
    void busyDuringDownload();
    void remove_data();
    void remove();
    void runnerPicksManagedCopy_data();
    void runnerPicksManagedCopy();

private:
    std::unique_ptr<YtDlpManager> makeManager(const QList<QSslCertificate>& ca);
    // The server's certificate is self-signed, so trusting that certificate itself is enough for
    // the connection to be accepted.
    std::unique_ptr<YtDlpManager> makeManager() { return makeManager({cert}); }
    // A shell script that notes every run in the marker file, then runs tail.
    QByteArray script(const QByteArray& tail) const;
    void serveRelease(const QByteArray& asset, const QByteArray& sums);
    void installOldCopy();

    QSslCertificate cert;
    QSslKey key;
    // A valid certificate the server does not use; it shows that trusting some extra certificate
    // is not enough.
    QSslCertificate otherCert;
    std::unique_ptr<HttpServer> https;
    // The file that script() appends to. Its absence proves that a downloaded program was never
    // run.
    QString marker;
    // Name of the release file for this processor. It is empty where no build exists, and the
    // tests that need a download skip themselves then.
    QString asset;
    // Content of the earlier copy. It differs from what the tests serve, so a byte comparison
    // tells whether the copy was kept or replaced.
    const QByteArray oldCopy = "#!/bin/sh\necho old\n";
};

// The names have to be set before the first use of the managed path or QSettings, since both
// depend on them. The certificates are made once here and reused by each test's server.
void TestYtDlpManager::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("ZeruroRerori"));
    QCoreApplication::setApplicationName(QStringLiteral("Talven Player"));
    QVERIFY(HttpServer::makeSelfSignedCertificate(&cert, &key));
    QSslKey otherKey;
    QVERIFY(HttpServer::makeSelfSignedCertificate(&otherCert, &otherKey));
    asset = YtDlpManager::assetName();
}

void TestYtDlpManager::init()
{
    // The folder may be a real one with a copy in it, or the plain file that
    // tempFileCannotBeOpened() puts in its place. removeRecursively() clears the first and
    // QFile::remove() the second.
    const QString bin = QFileInfo(YtDlpManager::managedPath()).absolutePath();
    QDir(bin).removeRecursively();
    QFile::remove(bin);
    setRecordedVersion({});
    Settings::app().set(keys::ytUseManaged, false);
    Settings::app().set(keys::ytDlpPath, QString());
    // Named after the test function and not the data row, so rows share the file and it has to be
    // removed before each of them.
    marker = QDir(testsupport::testTmp()).filePath(QStringLiteral("ran-%1").arg(QTest::currentTestFunction()));
    QFile::remove(marker);
    // A new server for each row, so that routes and request counts start out empty. Tests compare
    // exact counts and would otherwise see the requests of earlier rows.
    https = std::make_unique<HttpServer>();
    QVERIFY(https->listenTls(cert, key));
}

void TestYtDlpManager::cleanup()
{
    https.reset();
}

// Built without a parent, so the returned pointer is the only owner. The certificates in ca are
// the ones the manager is to trust for this server.
std::unique_ptr<YtDlpManager> TestYtDlpManager::makeManager(const QList<QSslCertificate>& ca)
{
    return std::make_unique<YtDlpManager>(nullptr, https->url(QStringLiteral("/api")),
                                          https->url(QStringLiteral("/dl/")), ca);
}

// Appends with ">>", so a second run would leave a second "ran" line. That is how fullInstall()
// can tell one run from two.
QByteArray TestYtDlpManager::script(const QByteArray& tail) const
{
    return "#!/bin/sh\necho ran >> '" + marker.toUtf8() + "'\n" + tail + "\n";
}

// Serves the checksum list and the asset as given. The two need not match; the caller decides by
// the digest it puts into sums.
void TestYtDlpManager::serveRelease(const QByteArray& assetBytes, const QByteArray& sums)
{
    https->route(sumsPath, body(sums));
    https->route(dlDir + asset.toUtf8(), body(assetBytes));
}

// Leaves the state of an earlier successful install: an executable file together with its recorded
// version.
void TestYtDlpManager::installOldCopy()
{
    writeFile(YtDlpManager::managedPath(), oldCopy);
    QFile::setPermissions(YtDlpManager::managedPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    setRecordedVersion(QStringLiteral("2024.01.01"));
}

void TestYtDlpManager::locationStatics()
{
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QVERIFY(!appData.isEmpty());
    QCOMPARE(YtDlpManager::managedPath(), appData + QStringLiteral("/bin/yt-dlp"));

    // A version record alone does not make a copy installed, and a file
    // alone is installed without a version.
    setRecordedVersion(QStringLiteral("2024.01.01"));
    QVERIFY(!YtDlpManager::isManagedInstalled());
    QCOMPARE(YtDlpManager::installedVersion(), QStringLiteral("2024.01.01"));
    setRecordedVersion({});
    writeFile(YtDlpManager::managedPath(), "x"); // not executable: only presence counts
    QVERIFY(YtDlpManager::isManagedInstalled());
    QVERIFY(YtDlpManager::installedVersion().isEmpty());

    // The expected name depends on the machine that runs the test, so only one of the branches is
    // checked in a run. Any other processor must give an empty name.
    const QString arch = QSysInfo::currentCpuArchitecture();
    if (arch == QLatin1String("x86_64"))
        QCOMPARE(YtDlpManager::assetName(), QStringLiteral("yt-dlp_linux"));
    else if (arch == QLatin1String("arm64") || arch == QLatin1String("aarch64"))
        QCOMPARE(YtDlpManager::assetName(), QStringLiteral("yt-dlp_linux_aarch64"));
    else
        QVERIFY(YtDlpManager::assetName().isEmpty());
}

void TestYtDlpManager::checkLatest_data()
{
    QTest::addColumn<QString>("recorded");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<bool>("updateAvailable");
    QTest::addColumn<QString>("failure"); // start of the checkFailed text

    const QByteArray release = R"({"tag_name":"2025.06.30","name":"yt-dlp 2025.06.30"})";
    QTest::newRow("newer tag than installed") << "2025.01.15" << 200 << release << "2025.06.30" << true << "";
    QTest::newRow("same tag as installed") << "2025.06.30" << 200 << release << "2025.06.30" << false << "";
    // With no version recorded there is nothing for the tag to equal, so the release is offered as
    // an update.
    QTest::newRow("nothing recorded counts as update") << "" << 200 << release << "2025.06.30" << true << "";
    QTest::newRow("body is not JSON") << "" << 200 << QByteArray("<html>rate limited</html>") << ""
                                      << false << "Could not read the latest release.";
    // Valid JSON of the wrong kind, here and in the next row, must fail like unreadable text and
    // must not give an empty or converted version.
    QTest::newRow("tag_name not a string") << "" << 200 << QByteArray(R"({"tag_name":2025})") << ""
                                           << false << "Could not read the latest release.";
    QTest::newRow("top level is an array") << "" << 200 << QByteArray(R"([{"tag_name":"x"}])") << ""
                                           << false << "Could not read the latest release.";
    // The body is a valid release, so the row shows that the HTTP status decides and the content
    // of an error answer is not used.
    QTest::newRow("HTTP 404 gives the network error") << "" << 404 << release << "" << false << "Error transferring";
}

void TestYtDlpManager::checkLatest()
{
    QFETCH(QString, recorded);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(QString, tag);
    QFETCH(bool, updateAvailable);
    QFETCH(QString, failure);

    setRecordedVersion(recorded);
    https->route(apiPath, body(answer, status));
    auto m = makeManager();
    QSignalSpy latest(m.get(), &YtDlpManager::latestVersion);
    QSignalSpy checkFailed(m.get(), &YtDlpManager::checkFailed);

    m->checkLatest();
    // Read before the event loop runs, so the manager has to be busy from the moment checkLatest()
    // returns.
    QVERIFY(m->isBusy());
    // Waits for either signal. A wrong outcome then fails at the checks below at once, with its
    // text, instead of running into the timeout.
    QTRY_COMPARE_WITH_TIMEOUT(latest.count() + checkFailed.count(), 1, longWait);
    QVERIFY(!m->isBusy());
    if (failure.isEmpty()) {
        QCOMPARE(latest.count(), 1);
        QCOMPARE(latest.at(0).at(0).toString(), tag);
        QCOMPARE(latest.at(0).at(1).toBool(), updateAvailable);
    } else {
        QCOMPARE(checkFailed.count(), 1);
        QVERIFY2(checkFailed.at(0).at(0).toString().startsWith(failure),
                 qPrintable(checkFailed.at(0).at(0).toString()));
    }
    QCOMPARE(https->requestCount(apiPath), 1);
    // The request has to carry this agent name and not Qt's default. The server helper is asked
    // for the header by its lower-case name.
    QCOMPARE(https->requests().at(0).headers.value("user-agent"), QByteArray("ZeruroRerori"));
    QCOMPARE(https->requests().at(0).method, QByteArray("GET"));
}

void TestYtDlpManager::fullInstall_data()
{
    QTest::addColumn<bool>("overOldCopy");
    QTest::newRow("fresh install") << false;
    QTest::newRow("update replaces the earlier copy") << true;
}

void TestYtDlpManager::fullInstall()
{
    QFETCH(bool, overOldCopy);
    if (asset.isEmpty())
        QSKIP("no release build for this processor");
    if (overOldCopy)
        installOldCopy();

    // Prints the version only when called with --version, with blanks around it. The version
    // reported and recorded must come out as "2025.06.30" without them.
    const QByteArray exe = script("[ \"$1\" = --version ] && echo '  2025.06.30  '\nexit 0");
    const QByteArray digest = sha256Hex(exe);
    // Stands on the lines that must not be picked: longer names, the asterisk form and a later
    // duplicate. Taking any of them would end in a checksum mismatch. One more line has the right
    // name but only the first 40 digits of the true digest, so it has to be passed over as well.
    const QByteArray other = sha256Hex("something else");
    // Only the upper-case line for exactly this asset may match; the
    // later correct-name line with a wrong digest must not be used.
    const QByteArray sums = other + "  " + asset.toUtf8() + "_aarch64\n"
                            + other + "  " + asset.toUtf8() + ".zip\n"
                            + other + " *" + asset.toUtf8() + "\n"
                            + other + "  " + asset.toUtf8() + "_macos\n"
                            + "\n"
                            + digest.left(40) + "  " + asset.toUtf8() + "\n"
                            + "   " + digest.toUpper() + "\t  " + asset.toUtf8() + "  \n"
                            + other + "  " + asset.toUtf8() + "\n";
    https->route(sumsPath, body(sums));
    // Release downloads redirect to another host over HTTPS; such a redirect is followed.
    https->route(dlDir + asset.toUtf8(), redirect(https->url(QStringLiteral("/objects/blob?sig=1"))));
    https->route("/objects/blob", body(exe));

    auto m = makeManager();
    QSignalSpy installed(m.get(), &YtDlpManager::installed);
    QSignalSpy failed(m.get(), &YtDlpManager::failed);
    QSignalSpy progress(m.get(), &YtDlpManager::downloadProgress);
    m->downloadLatest();
    // Busy before any answer has arrived, and still so through all the steps; it is false again
    // once installed has been reported.
    QVERIFY(m->isBusy());
    QTRY_COMPARE_WITH_TIMEOUT(installed.count() + failed.count(), 1, longWait);
    // The message may be built even when the check holds, and at(0) on an empty list would be out
    // of range. Hence the test for emptiness inside it.
    QVERIFY2(failed.isEmpty(), failed.isEmpty() ? "" : qPrintable(failed.at(0).at(0).toString()));
    QCOMPARE(installed.at(0).at(0).toString(), QStringLiteral("2025.06.30"));
    QVERIFY(!m->isBusy());

    const QString path = YtDlpManager::managedPath();
    QCOMPARE(readFile(path), exe);
    // The mask covers Qt's four groups: owner, current user, group and others. The expected value
    // is 0x7755, or rwxr-xr-x. The owner and user bits agree because the test runs as the owner of
    // the file.
    QCOMPARE(QFileInfo(path).permissions() & 0x7777,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser
                 | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    QVERIFY(!QFileInfo::exists(path + QStringLiteral(".download")));
    QCOMPARE(YtDlpManager::installedVersion(), QStringLiteral("2025.06.30"));
    QCOMPARE(readFile(marker), QByteArray("ran\n")); // run once, for --version

    QVERIFY(!progress.isEmpty());
    // The last report has to show the whole file, with the total taken from the final answer and
    // not from the redirect before it.
    QCOMPARE(progress.last().at(0).toLongLong(), qlonglong(exe.size()));
    QCOMPARE(progress.last().at(1).toLongLong(), qlonglong(exe.size()));

    QCOMPARE(https->requestCount(sumsPath), 1);
    QCOMPARE(https->requestCount("/objects/blob"), 1);
    // Covers the checksum list, the asset and the redirected request alike: the agent name must
    // survive the redirect.
    for (const auto& r : https->requests())
        QCOMPARE(r.headers.value("user-agent"), QByteArray("ZeruroRerori"));
}

void TestYtDlpManager::downloadStreamsToDisk()
{
    if (asset.isEmpty())
        QSKIP("no release build for this processor");
    // A release host in a process of its own, so that neither the asset nor
    // the serving of it counts towards this process's memory: a 30 MB script
    // whose padding the shell never reads, paced to about 15 MB/s so that
    // progress reports (at most one per 100 ms) come while it arrives.
    const QString dir = testsupport::testTmp();
    writeFile(dir + QStringLiteral("/cert.pem"), cert.toPem());
    writeFile(dir + QStringLiteral("/key.pem"), key.toPem());
    // Binds to port 0, so the system picks a free port, and prints the number for the test to
    // read. The flush matters: output to a pipe is buffered, and the test would otherwise wait for
    // a line that does not come. Each 64 KB block is followed by a pause of 4 ms, which keeps the
    // rate below about 16 MB/s.
    writeFile(dir + QStringLiteral("/serve.py"), R"(import hashlib, http.server, ssl, sys, time
cert, key, asset = sys.argv[1:4]
body = b'#!/bin/sh\n[ "$1" = --version ] && echo 2025.06.30\nexit 0\n'
body += (b'#' * 1023 + b'\n') * (30 * 1024)
sums = (hashlib.sha256(body).hexdigest() + '  ' + asset + '\n').encode()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        data = sums if self.path.endswith('/SHA2-256SUMS') else body if self.path.endswith('/' + asset) else None
        if data is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        for i in range(0, len(data), 65536):
            self.wfile.write(data[i:i + 65536])
            time.sleep(0.004)
    def log_message(self, *args):
        pass
httpd = http.server.HTTPServer(('127.0.0.1', 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
print(httpd.server_address[1], flush=True)
httpd.serve_forever()
)");
    QProcess host;
    // Passes Python's error output on to the test's own, so a server that fails to start explains
    // itself. Standard output stays separate for the port line.
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(QStringLiteral("python3"), {dir + QStringLiteral("/serve.py"), dir + QStringLiteral("/cert.pem"),
                                           dir + QStringLiteral("/key.pem"), asset});
    QVERIFY(host.waitForStarted(longWait));
    QElapsedTimer wait;
    wait.start();
    // Waits for a complete line, as the number could arrive in pieces. If the server never prints
    // one, the conversion below gives 0 and the port check fails.
    while (!host.canReadLine() && wait.elapsed() < longWait)
        host.waitForReadyRead(1000);
    const int port = host.readLine().trimmed().toInt();
    QVERIFY(port > 0);
    const QString base = QStringLiteral("https://127.0.0.1:%1").arg(port);

    // Built directly and not by makeManager(), whose addresses point at the server inside this
    // process.
    YtDlpManager m(nullptr, QUrl(base + QStringLiteral("/api")), QUrl(base + QStringLiteral("/dl/")), {cert});
    const QString tmp = YtDlpManager::managedPath() + QStringLiteral(".download");
    // The most the temporary file held while bytes were still arriving.
    qint64 onDiskMidway = 0;
    // Looks at the file while data is still coming in. A manager that kept the download in memory
    // and wrote it at the end would show a small file here. The last report, where received equals
    // total, is left out because it proves nothing about streaming.
    connect(&m, &YtDlpManager::downloadProgress, this, [&](qlonglong received, qlonglong total) {
        if (total > 0 && received < total)
            onDiskMidway = std::max(onDiskMidway, QFileInfo(tmp).size());
    });
    QSignalSpy installed(&m, &YtDlpManager::installed);
    QSignalSpy failed(&m, &YtDlpManager::failed);
    // The starting level is read first and the peak reset after it, so the difference taken later
    // covers the download and not earlier tests.
    const qint64 rssBefore = statusKb("VmRSS");
    resetPeakRss();
    // A plain event loop: QTRY's polling sleeps between rounds, and the
    // bytes that arrive meanwhile would reach the manager as one chunk.
    QEventLoop loop;
    connect(&m, &YtDlpManager::installed, &loop, &QEventLoop::quit);
    connect(&m, &YtDlpManager::failed, &loop, &QEventLoop::quit);
    // Ends the loop if neither signal comes; the count below is then 0 and the test fails instead
    // of hanging.
    QTimer::singleShot(longWait, &loop, &QEventLoop::quit);
    m.downloadLatest();
    loop.exec();
    QCOMPARE(installed.count() + failed.count(), 1);
    // Read right after the loop, before the steps below can raise the peak.
    const qint64 peak = statusKb("VmHWM");
    host.kill();
    host.waitForFinished(5000);

    QVERIFY2(failed.isEmpty(), failed.isEmpty() ? "" : qPrintable(failed.at(0).at(0).toString()));
    const qint64 size = QFileInfo(YtDlpManager::managedPath()).size();
    // The padding alone is 30 * 1024 lines of 1024 bytes, exactly 30 MB, and the few script lines
    // before it push the size above that. A file cut off within the padding would fail here.
    QVERIFY(size > 30 * 1024 * 1024);
    qInfo("on disk midway %lld of %lld bytes; RSS %lld kB before, peak %lld kB", onDiskMidway, size, rssBefore,
          peak);
    // At least half of the file had to be on disk before the last bytes came.
    QVERIFY2(onDiskMidway >= size / 2, qPrintable(QString::number(onDiskMidway)));
    // The limit is 20 MB in kB, below the 30 MB of the asset, so holding the whole download in
    // memory would exceed it. The check is left out when either reading is not positive.
    if (rssBefore > 0 && peak > 0)
        QVERIFY2(peak - rssBefore < 20 * 1024, qPrintable(QString::number(peak - rssBefore)));
}

void TestYtDlpManager::shortWriteDiscarded()
{
    if (asset.isEmpty())
        QSKIP("no release build for this processor");
    installOldCopy();
    // Padded to just over 4 MB, so the download is certain to cross the 1 MB limit set below.
    QByteArray exe = script("echo 2025.06.30");
    while (exe.size() < 4 * 1024 * 1024)
        exe += QByteArray(1023, '#') + '\n';
    // The digest is right for the complete file. The expected mismatch can therefore come only
    // from what was missing on disk.
    serveRelease(exe, sha256Hex(exe) + "  " + asset.toUtf8() + "\n");

    // A file-size limit makes writes past 1 MB fail, as a full disk would.
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. When it is ignored, the write fails with an error
    // instead, which is the case to be tested.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard one stays, so the old value can be restored without
    // special rights.
    small.rlim_cur = 1024 * 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto m = makeManager();
    QSignalSpy installed(m.get(), &YtDlpManager::installed);
    QSignalSpy failed(m.get(), &YtDlpManager::failed);
    m->downloadLatest();
    // The result is kept and not checked on the spot: a failing QTRY macro would return from the
    // function with the limit still in force, and later tests could not write large files.
    const bool ended = QTest::qWaitFor([&] { return installed.count() + failed.count() > 0; }, longWait);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    QVERIFY(ended);

    QCOMPARE(installed.count(), 0);
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Checksum mismatch — the download was discarded."));
    QVERIFY(!QFileInfo::exists(YtDlpManager::managedPath() + QStringLiteral(".download")));
    QVERIFY(!QFileInfo::exists(marker));
    // The failed update must leave the earlier copy and its version as they were.
    QCOMPARE(readFile(YtDlpManager::managedPath()), oldCopy);
    QCOMPARE(YtDlpManager::installedVersion(), QStringLiteral("2024.01.01"));
}

// Each row is one way for a download to end before anything is installed. assetRequested tells how
// far it gets: a problem with the checksum list must stop it before the asset is asked for, while
// a bad digest or a failed transfer shows only after that request.
void TestYtDlpManager::rejectedDownload_data()
{
    QTest::addColumn<QByteArray>("sums");     // "DIGEST" stands for the asset's true digest
    QTest::addColumn<int>("sumsStatus");
    QTest::addColumn<int>("assetMode");       // 0 serve, 1 answer 404, 2 redirect to plain HTTP
    QTest::addColumn<QString>("message");     // start of the failed text
    QTest::addColumn<bool>("assetRequested");

    const QByteArray wrong = sha256Hex("another release");
    const QByteArray a = YtDlpManager::assetName().toUtf8();
    QTest::newRow("digest mismatch") << QByteArray(wrong + "  " + a + "\n") << 200 << 0
                                     << "Checksum mismatch — the download was discarded." << true;
    // Both names merely begin with the asset's name. Matching by prefix would accept them, and
    // with the true digest the install would even succeed.
    QTest::newRow("asset missing from list") << QByteArray("DIGEST  " + a + "_aarch64\nDIGEST  " + a + ".tar.gz\n")
                                             << 200 << 0 << "No checksum found for " + QString::fromUtf8(a) + "."
                                             << false;
    QTest::newRow("asterisk-marked name does not count") << QByteArray("DIGEST *" + a + "\n") << 200 << 0
                                                         << "No checksum found for " + QString::fromUtf8(a) + "."
                                                         << false;
    // The replacement turns this into 66 hex digits. The line must be ignored, not cut down to its
    // first 64.
    QTest::newRow("digest not 64 hex digits") << QByteArray("DIGESTff  " + a + "\n") << 200 << 0
                                              << "No checksum found for " + QString::fromUtf8(a) + "." << false;
    // Mode 3 serves the asset as mode 0 does, but the test first changes one digit of the digest
    // to "g". The length is still 64, so only a check of the characters themselves can reject it.
    QTest::newRow("digest with a non-hex digit") << QByteArray("DIGEST  " + a + "\n") << 200 << 3
                                                 << "No checksum found for " + QString::fromUtf8(a) + "." << false;
    QTest::newRow("checksum list unavailable") << QByteArray("DIGEST  " + a + "\n") << 404 << 0
                                               << "Couldn't fetch checksums: " << false;
    QTest::newRow("asset download fails") << QByteArray("DIGEST  " + a + "\n") << 200 << 1 << "Download failed: "
                                          << true;
    QTest::newRow("redirect from HTTPS to HTTP refused") << QByteArray("DIGEST  " + a + "\n") << 200 << 2
                                                         << "Download failed: " << true;
}

void TestYtDlpManager::rejectedDownload()
{
    QFETCH(QByteArray, sums);
    QFETCH(int, sumsStatus);
    QFETCH(int, assetMode);
    QFETCH(QString, message);
    QFETCH(bool, assetRequested);
    if (asset.isEmpty())
        QSKIP("no release build for this processor");
    // An earlier copy is in place in every row, so that the checks at the end can show it was left
    // alone.
    installOldCopy();

    const QByteArray exe = script("echo 2025.06.30");
    QByteArray digest = sha256Hex(exe);
    if (assetMode == 3)
        digest[10] = 'g';
    // Done here because the digest depends on the script, whose marker path is known only inside
    // the test.
    sums.replace("DIGEST", digest);
    https->route(sumsPath, body(sums, sumsStatus));

    HttpServer plain;
    QVERIFY(plain.listen());
    // Answers every path with the working program, so a redirect that was followed would lead to a
    // successful install and to a request counted below.
    plain.setFallback([&](const testsupport::HttpRequest&) { return body(exe); });
    const QByteArray assetPath = dlDir + asset.toUtf8();
    if (assetMode == 1)
        https->route(assetPath, body("gone", 404));
    else if (assetMode == 2)
        https->route(assetPath, redirect(plain.url(QStringLiteral("/blob"))));
    else
        https->route(assetPath, body(exe));

    auto m = makeManager();
    QSignalSpy installed(m.get(), &YtDlpManager::installed);
    QSignalSpy failed(m.get(), &YtDlpManager::failed);
    m->downloadLatest();
    QTRY_COMPARE_WITH_TIMEOUT(installed.count() + failed.count(), 1, longWait);
    // The wait above accepts either signal, so this makes sure that the single one was a failure.
    QCOMPARE(failed.count(), 1);
    const QString text = failed.at(0).at(0).toString();
    QVERIFY2(text.startsWith(message), qPrintable(text));
    QVERIFY(!m->isBusy());

    QCOMPARE(https->requestCount(assetPath), assetRequested ? 1 : 0);
    // Shows that the plain HTTP server was not even contacted: the redirect is refused before a
    // request goes out.
    QCOMPARE(plain.requests().size(), 0);
    // The download is gone, never ran, and the earlier copy is untouched.
    QVERIFY(!QFileInfo::exists(YtDlpManager::managedPath() + QStringLiteral(".download")));
    QVERIFY(!QFileInfo::exists(marker));
    QCOMPARE(readFile(YtDlpManager::managedPath()), oldCopy);
    QCOMPARE(YtDlpManager::installedVersion(), QStringLiteral("2024.01.01"));
}

void TestYtDlpManager::untrustedCertificate_data()
{
    QTest::addColumn<bool>("trustOther");
    QTest::newRow("no extra CA") << false;
    QTest::newRow("another self-signed CA") << true;
}

// The served release is complete and correct, so the certificate is the only reason left for a
// failure. The check and the download are both tried, one after the other on the same manager,
// which also has to be free again after the first failure.
void TestYtDlpManager::untrustedCertificate()
{
    QFETCH(bool, trustOther);
    if (asset.isEmpty())
        QSKIP("no release build for this processor");
    const QByteArray exe = script("echo 2025.06.30");
    serveRelease(exe, sha256Hex(exe) + "  " + asset.toUtf8() + "\n");
    https->route(apiPath, body(R"({"tag_name":"2025.06.30"})"));

    // Neither list contains the server's own certificate, unlike the default makeManager().
    auto m = makeManager(trustOther ? QList<QSslCertificate>{otherCert} : QList<QSslCertificate>{});
    QSignalSpy latest(m.get(), &YtDlpManager::latestVersion);
    QSignalSpy checkFailed(m.get(), &YtDlpManager::checkFailed);
    m->checkLatest();
    QTRY_COMPARE_WITH_TIMEOUT(latest.count() + checkFailed.count(), 1, longWait);
    QCOMPARE(checkFailed.count(), 1);

    QSignalSpy installed(m.get(), &YtDlpManager::installed);
    QSignalSpy failed(m.get(), &YtDlpManager::failed);
    m->downloadLatest();
    QTRY_COMPARE_WITH_TIMEOUT(installed.count() + failed.count(), 1, longWait);
    QCOMPARE(failed.count(), 1);
    // The download must fail at its first step, the checksum list, before a file is written or a
    // program run.
    QVERIFY2(failed.at(0).at(0).toString().startsWith(QStringLiteral("Couldn't fetch checksums: ")),
             qPrintable(failed.at(0).at(0).toString()));
    QVERIFY(!YtDlpManager::isManagedInstalled());
    QVERIFY(!QFileInfo::exists(marker));
    QVERIFY(https->requests().isEmpty()); // nothing was sent over the untrusted connection
}

void TestYtDlpManager::tempFileCannotBeOpened()
{
    if (asset.isEmpty())
        QSKIP("no release build for this processor");
    // A plain file where the "bin" folder belongs.
    writeFile(QFileInfo(YtDlpManager::managedPath()).absolutePath(), "in the way");
    // The checksum list is valid, so the download gets past it and meets the blocked folder next.
    const QByteArray exe = script("echo 2025.06.30");
    serveRelease(exe, sha256Hex(exe) + "  " + asset.toUtf8() + "\n");

    auto m = makeManager();
    QSignalSpy failed(m.get(), &YtDlpManager::failed);
    m->downloadLatest();
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, longWait);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Couldn't open a temporary file for the download."));
    QVERIFY(!m->isBusy());
    // The temporary file is opened before the asset is requested, so a folder that cannot be used
    // costs no download.
    QCOMPARE(https->requestCount(dlDir + asset.toUtf8()), 0);
}

// All rows pass the checksum, get installed and then fail the trial run. Besides the exit code,
// the time taken and the printed text count: a version that comes too late, or consists of blanks
// only, is no version.
void TestYtDlpManager::unrunnableCopyRemoved_data()
{
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<bool>("slow");
    QTest::newRow("hangs past the limit") << QByteArray("exec sleep 60") << true;
    // The output is right and the exit code is 0, but both come after 7 seconds, past the limit
    // for the trial run.
    QTest::newRow("prints its version too late") << QByteArray("sleep 7\necho 2025.06.30") << true;
    QTest::newRow("exits with an error") << QByteArray("echo 2025.06.30\nexit 1") << false;
    QTest::newRow("prints nothing") << QByteArray("echo '   '\necho oops >&2\nexit 0") << false;
}

void TestYtDlpManager::unrunnableCopyRemoved()
{
    QFETCH(QByteArray, tail);
    QFETCH(bool, slow);
    if (asset.isEmpty())
        QSKIP("no release build for this processor");
    // Unlike a rejected download, this failure comes after the new file has taken the old one's
    // place, so at the end neither copy nor version is left.
    installOldCopy();
    const QByteArray exe = script(tail);
    serveRelease(exe, sha256Hex(exe) + "  " + asset.toUtf8() + "\n");

    auto m = makeManager();
    QSignalSpy installed(m.get(), &YtDlpManager::installed);
    QSignalSpy failed(m.get(), &YtDlpManager::failed);
    QElapsedTimer clock;
    clock.start();
    m->downloadLatest();
    QTRY_COMPARE_WITH_TIMEOUT(installed.count() + failed.count(), 1, longWait);
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("The downloaded yt-dlp could not be run."));
    if (slow) {
        // The clock also includes the download, so the lower bound only shows that the manager did
        // not give up early. It lies a little under 5 seconds to allow for timer inaccuracy; the
        // upper bound shows that the 60-second sleep was not waited for.
        QVERIFY2(clock.elapsed() >= 4900, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
    }
    QVERIFY(!m->isBusy());
    QVERIFY(QFileInfo::exists(marker)); // it did get its one run
    QVERIFY(!YtDlpManager::isManagedInstalled());
    QVERIFY(!QFileInfo::exists(YtDlpManager::managedPath() + QStringLiteral(".download")));
    QVERIFY(YtDlpManager::installedVersion().isEmpty());
}

void TestYtDlpManager::hungServiceFailsAfterTheTimeout_data()
{
    // An empty path stands for the asset, whose full path the test fills in.
    QTest::addColumn<QByteArray>("path"); // the request that never gets an answer
    QTest::addColumn<QString>("message");
    // The test sets a timeout of 800 ms, which the message gives as 1 s.
    const QString late = QStringLiteral("The server did not answer within 1 s.");
    QTest::newRow("release check") << apiPath << late;
    // In a download the timeout text follows the prefix of the step that hung; the release check
    // reports it alone.
    QTest::newRow("checksums") << sumsPath << QStringLiteral("Couldn't fetch checksums: ") + late;
    QTest::newRow("binary") << QByteArray() << QStringLiteral("Download failed: ") + late;
}

// A release service that takes the request and never answers: the step
// fails once the transfer timeout passes and the manager is free again
// (the dialog's buttons follow isBusy).
void TestYtDlpManager::hungServiceFailsAfterTheTimeout()
{
    if (asset.isEmpty())
        QSKIP("no release build for this processor");
    QFETCH(QByteArray, path);
    QFETCH(QString, message);
    if (path.isEmpty())
        path = dlDir + asset.toUtf8();
    https->route(apiPath, body(R"({"tag_name":"2025.06.30"})"));
    // The asset is a single byte that is never run, since each row ends before a download is
    // complete.
    serveRelease("x", sha256Hex("x") + "  " + asset.toUtf8() + "\n");
    HttpResponse hang;
    hang.hang = true;
    // Comes after the normal routes because it replaces one of them; the steps before the hanging
    // one still get proper answers.
    https->route(path, hang);

    auto m = makeManager();
    m->setTransferTimeout(800);
    QSignalSpy checkFailed(m.get(), &YtDlpManager::checkFailed);
    QSignalSpy failed(m.get(), &YtDlpManager::failed);
    QSignalSpy latest(m.get(), &YtDlpManager::latestVersion);
    // Runs from before the request until the end, so it covers the wait for the answer as well as
    // the handling of the timeout.
    testsupport::StallMeter meter;
    if (path == apiPath)
        m->checkLatest();
    else
        m->downloadLatest();
    // The request has reached the server and gets no answer, so the busy check below falls into
    // the hanging step itself.
    QTRY_COMPARE_WITH_TIMEOUT(https->requestCount(path), 1, longWait);
    QVERIFY(m->isBusy());
    // A check and a download fail through different signals; this picks the one that belongs to
    // the row.
    QSignalSpy& ended = path == apiPath ? checkFailed : failed;
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 20000);
    QCOMPARE(ended.at(0).at(0).toString(), message);
    QVERIFY(!m->isBusy());
    // The other signal must stay silent: one hung step gives one report.
    QCOMPARE(checkFailed.count() + failed.count(), 1);
    QVERIFY(latest.isEmpty());
    QVERIFY(!QFileInfo::exists(YtDlpManager::managedPath() + QStringLiteral(".download")));
    std::fprintf(stderr, "hung release service: longest stall of the event loop %lld ms\n",
                 static_cast<long long>(meter.longestMs()));
    QVERIFY2(meter.longestMs() < 1000, qPrintable(QString::number(meter.longestMs())));
}

void TestYtDlpManager::busyDuringCheck()
{
    if (asset.isEmpty())
        QSKIP("no release build for this processor");
    HttpResponse slow = body(R"({"tag_name":"2025.06.30"})");
    // Holds the answer back long enough for the calls below to be made while the check is still
    // running.
    slow.delayMs = 1500;
    https->route(apiPath, slow);
    // A download could be served if one were started, so a request count of 0 at the end shows
    // that the call was ignored and not that it failed.
    serveRelease("x", sha256Hex("x") + "  " + asset.toUtf8() + "\n");
    setRecordedVersion(QStringLiteral("2024.01.01"));

    auto m = makeManager();
    QSignalSpy latest(m.get(), &YtDlpManager::latestVersion);
    QSignalSpy checkFailed(m.get(), &YtDlpManager::checkFailed);
    QSignalSpy failed(m.get(), &YtDlpManager::failed);
    QSignalSpy removed(m.get(), &YtDlpManager::removed);
    m->checkLatest();
    QTRY_COMPARE_WITH_TIMEOUT(https->requestCount(apiPath), 1, longWait);
    QVERIFY(m->isBusy());
    // A check or download asked for while the manager is busy is dropped without a signal: it is
    // neither queued for later nor reported as failed.
    m->checkLatest();
    m->downloadLatest();
    m->remove(); // not guarded
    QCOMPARE(removed.count(), 1);
    QVERIFY(YtDlpManager::installedVersion().isEmpty());
    // Removing the copy must not end the running check or free the manager early.
    QVERIFY(m->isBusy());

    QTRY_COMPARE_WITH_TIMEOUT(latest.count(), 1, longWait);
    QCOMPARE(latest.at(0).at(1).toBool(), true);
    QVERIFY(!m->isBusy());
    QCOMPARE(https->requestCount(apiPath), 1);
    QCOMPARE(https->requestCount(sumsPath), 0);
    QVERIFY(checkFailed.isEmpty());
    QVERIFY(failed.isEmpty());
}

void TestYtDlpManager::busyDuringDownload()
{
    if (asset.isEmpty())
        QSKIP("no release build for this processor");
    const QByteArray exe = script("echo 2025.06.30");
    https->route(sumsPath, body(sha256Hex(exe) + "  " + asset.toUtf8() + "\n"));
    HttpResponse slow = body(exe);
    // Only the asset is delayed, so the download is held in its second request, after the checksum
    // list has been read.
    slow.delayMs = 1500;
    https->route(dlDir + asset.toUtf8(), slow);
    https->route(apiPath, body(R"({"tag_name":"2025.06.30"})"));

    auto m = makeManager();
    QSignalSpy latest(m.get(), &YtDlpManager::latestVersion);
    QSignalSpy checkFailed(m.get(), &YtDlpManager::checkFailed);
    QSignalSpy installed(m.get(), &YtDlpManager::installed);
    QSignalSpy failed(m.get(), &YtDlpManager::failed);
    m->downloadLatest();
    // Called before the event loop has run once, so the manager must have marked itself busy
    // inside the first call. The calls further down repeat this in the middle of the asset
    // request.
    m->downloadLatest();
    m->checkLatest();
    QTRY_COMPARE_WITH_TIMEOUT(https->requestCount(dlDir + asset.toUtf8()), 1, longWait);
    QVERIFY(m->isBusy());
    m->downloadLatest();
    m->checkLatest();

    QTRY_COMPARE_WITH_TIMEOUT(installed.count() + failed.count(), 1, longWait);
    QCOMPARE(installed.count(), 1);
    // One request for each file and none for the release check, although download and check were
    // each asked for more than once.
    QCOMPARE(https->requestCount(sumsPath), 1);
    QCOMPARE(https->requestCount(dlDir + asset.toUtf8()), 1);
    QCOMPARE(https->requestCount(apiPath), 0);
    QVERIFY(latest.isEmpty());
    QVERIFY(checkFailed.isEmpty());

    // Idle again: a check now goes through.
    m->checkLatest();
    QTRY_COMPARE_WITH_TIMEOUT(latest.count(), 1, longWait);
    // The install has just recorded the same version as the tag, so there is no update to offer.
    QCOMPARE(latest.at(0).at(1).toBool(), false);
}

void TestYtDlpManager::remove_data()
{
    QTest::addColumn<bool>("withCopy");
    QTest::newRow("installed copy") << true;
    QTest::newRow("nothing installed") << false;
}

void TestYtDlpManager::remove()
{
    QFETCH(bool, withCopy);
    // Recorded in both rows, so the second one shows that a leftover version is cleared even when
    // there is no file to remove.
    setRecordedVersion(QStringLiteral("2024.01.01"));
    if (withCopy)
        installOldCopy();
    Settings::app().set(keys::ytUseManaged, true);

    auto m = makeManager();
    QSignalSpy removed(m.get(), &YtDlpManager::removed);
    m->remove();
    // Compared without waiting: removed is emitted inside the call, and also when nothing was
    // installed.
    QCOMPARE(removed.count(), 1);
    QVERIFY(!YtDlpManager::isManagedInstalled());
    QVERIFY(YtDlpManager::installedVersion().isEmpty());
    // The key itself has to be gone, not just hold an empty text.
    QVERIFY(!QSettings().contains(QStringLiteral("ytdlp/managedVersion")));
    // Removing the copy leaves the user's choice alone. YtDlp::path() falls back to the system
    // lookup while no copy is present, so the setting can stay on.
    QCOMPARE(Settings::app().get(keys::ytUseManaged), true);
}

void TestYtDlpManager::runnerPicksManagedCopy_data()
{
    QTest::addColumn<bool>("useManaged");
    QTest::addColumn<bool>("copyPresent");
    QTest::addColumn<bool>("managedChosen");
    QTest::newRow("enabled and installed") << true << true << true;
    QTest::newRow("enabled, nothing installed") << true << false << false;
    QTest::newRow("installed but not enabled") << false << true << false;
}

void TestYtDlpManager::runnerPicksManagedCopy()
{
    QFETCH(bool, useManaged);
    QFETCH(bool, copyPresent);
    QFETCH(bool, managedChosen);
    if (copyPresent)
        installOldCopy();
    Settings::app().set(keys::ytUseManaged, useManaged);
    // Where the managed copy is not chosen, the result is compared with systemPath() and not a
    // fixed value, because it depends on whether the machine has a yt-dlp of its own.
    QCOMPARE(YtDlp::path(), managedChosen ? YtDlpManager::managedPath() : YtDlp::systemPath());

    // A configured path always wins.
    Settings::app().set(keys::ytDlpPath, QStringLiteral("/opt/custom/yt-dlp"));
    // The path is returned without a check that such a file exists, and in the first row it even
    // wins over an enabled and installed managed copy.
    QCOMPARE(YtDlp::path(), QStringLiteral("/opt/custom/yt-dlp"));
}

QTEST_GUILESS_MAIN(TestYtDlpManager)
#include "tst_ytdlpmanager.moc"
