/*
 * Keeps the application's own copy of yt-dlp: it asks the release service for the newest tag, and
 * downloads, verifies, installs and removes the binary. A download is a chain of steps linked by
 * network replies: checksum list, binary streamed into a temporary file, digest check, then a
 * rename into place and a trial run. The busy flag lets one check or download run at a time and
 * stays set along the whole chain, until finishInstall() succeeds or fail() cleans up. The
 * installed version lives in the settings, apart from the file itself.
 */
#include "remote/ytdlpmanager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSettings>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QSysInfo>

#include <cstdio>

namespace {

// Holds what the installed binary printed for "--version", not the release tag; checkLatest()
// compares the two.
const QString versionKey = QStringLiteral("ytdlp/managedVersion");
const QString downloadPath = QStringLiteral("/yt-dlp/yt-dlp/releases/latest/download/");
// runVersion() blocks its thread for up to this long, plus up to one second more after a kill.
constexpr int versionTimeoutMs = 5000;

// Appends to the base's own path, since setPath() alone would replace it: base path "/mirror/"
// with "/repos" gives "/mirror/repos", not "/repos" or "/mirror//repos".
QUrl withPath(const QUrl& base, const QString& path)
{
    QUrl url(base);
    QString prefix = base.path();
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    url.setPath(prefix + path);
    return url;
}

QNetworkRequest ghRequest(const QUrl& url, const QList<QSslCertificate>& extraCa)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("ZeruroRerori"));
    // What we download is run later: never follow a redirect down to plain HTTP.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    // The extra certificates join the default ones rather than replacing them.
    if (!extraCa.isEmpty()) {
        QSslConfiguration ssl = request.sslConfiguration();
        ssl.addCaCertificates(extraCa);
        request.setSslConfiguration(ssl);
    }
    return request;
}

// A SHA-256 digest is 32 bytes, so 64 hex digits; both letter cases pass because the final
// comparison ignores case.
bool isSha256Hex(const QString& s)
{
    if (s.size() != 64)
        return false;
    for (const QChar c : s) {
        const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                         || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
                         || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        if (!hex)
            return false;
    }
    return true;
}

// The first line "<digest> <name>" whose name is exactly the asset and whose
// digest is a well-formed SHA-256; anything else is not a usable checksum.
QString expectedDigest(const QString& list, const QString& asset)
{
    const QStringList lines = list.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        // simplified() folds the run of spaces between the fields and drops a trailing carriage
        // return, so "<digest>  yt-dlp_linux" gives two fields. The whole name is compared, so the
        // line for "yt-dlp_linux_aarch64" is not taken for "yt-dlp_linux".
        const QStringList fields = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() >= 2 && fields.last() == asset && isSha256Hex(fields.first()))
            return fields.first();
    }
    return {};
}

// Hashes the file as read back from disk, so the digest covers what was really stored. Empty when
// the file cannot be opened or read, which the caller treats as a mismatch.
QString fileSha256(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

// The trimmed output of a successful "--version" run, or empty.
QString runVersion(const QString& program)
{
    QProcess proc;
    proc.start(program, {QStringLiteral("--version")}, QIODevice::ReadWrite);
    const bool ok = proc.waitForFinished(versionTimeoutMs);
    QString version;
    if (ok && proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == 0)
        version = QString::fromUtf8(proc.readAllStandardOutput()).trimmed();
    if (proc.state() != QProcess::NotRunning) {
        // Bounded here rather than by the destructor's own long wait.
        proc.kill();
        proc.waitForFinished(1000);
    }
    return version;
}

} // namespace

YtDlpManager::YtDlpManager(QObject* parent, const QUrl& apiBase, const QUrl& downloadBase,
                           const QList<QSslCertificate>& extraCaCertificates)
    : QObject(parent)
    , net(new QNetworkAccessManager(this))
    , apiBase(apiBase)
    , downloadBase(downloadBase)
    , extraCaCertificates(extraCaCertificates)
{
    // A release service that stops answering must not leave the manager busy.
    net->setTransferTimeout(defaultTransferTimeoutMs);
}

// Applies to requests sent from now on; a transfer already running keeps the limit it started
// with.
void YtDlpManager::setTransferTimeout(int ms)
{
    net->setTransferTimeout(ms);
}

// The seconds are rounded up, so 1500 ms reads as 2 s and 200 ms as 1 s rather than 0.
QString YtDlpManager::replyError(const QNetworkReply* r) const
{
    // Qt reports its transfer timeout as a cancelled operation; nothing else
    // here cancels a reply that is still reported.
    if (r->error() == QNetworkReply::OperationCanceledError)
        return tr("The server did not answer within %1 s.").arg((net->transferTimeout() + 999) / 1000);
    return r->errorString();
}

QString YtDlpManager::managedPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
           + QStringLiteral("/bin/yt-dlp");
}

// Tests only that the file exists. An unfinished download does not count, as it has a different
// name until finishInstall() renames it.
bool YtDlpManager::isManagedInstalled()
{
    return QFileInfo::exists(managedPath());
}

QString YtDlpManager::installedVersion()
{
    return QSettings().value(versionKey).toString();
}

// The same name picks the line in the checksum list and the file to download, so it must match the
// published name exactly. Empty for other processors, which makes downloadLatest() give up before
// any request.
QString YtDlpManager::assetName()
{
    const QString arch = QSysInfo::currentCpuArchitecture();
    if (arch == QLatin1String("arm64") || arch == QLatin1String("aarch64"))
        return QStringLiteral("yt-dlp_linux_aarch64");
    if (arch == QLatin1String("x86_64"))
        return QStringLiteral("yt-dlp_linux");
    return {};
}

// Does nothing, and emits nothing, while a check or a download is running. Failures go to
// checkFailed() instead of fail(), as there is no temporary file to clean up.
void YtDlpManager::checkLatest()
{
    if (busy)
        return;
    busy = true;

    QNetworkReply* r = net->get(
        ghRequest(withPath(apiBase, QStringLiteral("/repos/yt-dlp/yt-dlp/releases/latest")),
                  extraCaCertificates));
    connect(r, &QNetworkReply::finished, this, [this, r] {
        // Cleared before any signal goes out, so a directly connected slot can call
        // downloadLatest() at once.
        busy = false;
        r->deleteLater();
        if (r->error() != QNetworkReply::NoError) {
            const QString text = replyError(r);
            qWarning("%s", qUtf8Printable(QStringLiteral("[ytdlp] check failed: %1").arg(text)));
            emit checkFailed(text);
            return;
        }
        // Malformed JSON, a missing field and a non-string value all end up as an empty tag, so
        // one test below covers them.
        const QString tag = QJsonDocument::fromJson(r->readAll())
                                .object()
                                .value(QLatin1String("tag_name"))
                                .toString();
        if (tag.isEmpty()) {
            emit checkFailed(tr("Could not read the latest release."));
            return;
        }
        const QString current = installedVersion();
        // Any difference counts, not just a newer tag; with nothing recorded as installed, current
        // is empty and an update is reported.
        const bool updateAvailable = tag != current;
        qInfo("%s", qUtf8Printable(QStringLiteral("[ytdlp] latest %1 (installed %2)")
                                       .arg(tag, current.isEmpty() ? QStringLiteral("none") : current)));
        emit latestVersion(tag, updateAvailable);
    });
}

// The checksum list comes first, so the binary is not even requested unless there is a digest to
// check it against.
void YtDlpManager::downloadLatest()
{
    if (busy)
        return;
    const QString asset = assetName();
    if (asset.isEmpty()) {
        fail(tr("No yt-dlp build is available for this platform."));
        return;
    }
    busy = true;
    qInfo("%s", qUtf8Printable(QStringLiteral("[ytdlp] downloading %1").arg(asset)));

    // Kept in a local only: the reply member stays null until the binary is requested, so fail()
    // has nothing to abort at this stage.
    QNetworkReply* r = net->get(
        ghRequest(withPath(downloadBase, downloadPath + QStringLiteral("SHA2-256SUMS")),
                  extraCaCertificates));
    connect(r, &QNetworkReply::finished, this, [this, r, asset] {
        r->deleteLater();
        if (r->error() != QNetworkReply::NoError) {
            fail(tr("Couldn't fetch checksums: %1").arg(replyError(r)));
            return;
        }
        const QString digest = expectedDigest(QString::fromUtf8(r->readAll()), asset);
        if (digest.isEmpty()) {
            fail(tr("No checksum found for %1.").arg(asset));
            return;
        }
        startBinaryDownload(digest);
    });
}

// Once the file is gone, YtDlp::path() falls back to systemPath() on its next call, unless a path
// is configured. removed() is emitted even if there was no copy.
void YtDlpManager::remove()
{
    QFile::remove(managedPath());
    QSettings().remove(versionKey);
    qInfo("[ytdlp] managed binary removed; reverting to $PATH");
    emit removed();
}

void YtDlpManager::startBinaryDownload(const QString& digest)
{
    // Placed beside the target because rename() cannot cross file systems.
    tmpPath = managedPath() + QStringLiteral(".download");
    QDir().mkpath(QFileInfo(tmpPath).absolutePath());
    // The flag outlives an attempt, so an earlier write error would otherwise spoil this one.
    writeFailed = false;

    tmpFile = new QFile(tmpPath, this);
    if (!tmpFile->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        fail(tr("Couldn't open a temporary file for the download."));
        return;
    }
    // A leftover file keeps its mode when truncated; nothing unverified may
    // be executable.
    tmpFile->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    reply = net->get(ghRequest(withPath(downloadBase, downloadPath + assetName()),
                               extraCaCertificates));
    QNetworkReply* r = reply;
    connect(r, &QNetworkReply::downloadProgress, this, &YtDlpManager::downloadProgress);
    connect(r, &QNetworkReply::readyRead, this, [this, r] {
        if (r != reply)
            return;
        // Written as it arrives, so the binary is not gathered in memory. A short write only sets
        // the flag; the transfer runs on and onBinaryFinished() reports the failure.
        const QByteArray chunk = r->readAll();
        if (tmpFile && !writeFailed && tmpFile->write(chunk) != chunk.size())
            writeFailed = true;
    });
    connect(r, &QNetworkReply::finished, this, [this, r, digest] { onBinaryFinished(r, digest); });
}

// Stores the remaining bytes and closes the file before hashing, because fileSha256() opens the
// path anew and would miss data still in the write buffer.
void YtDlpManager::onBinaryFinished(QNetworkReply* finished, const QString& digest)
{
    finished->deleteLater();
    if (finished != reply)
        return; // aborted by fail(), which has already reported
    reply = nullptr;

    if (tmpFile) {
        // A reply ended by the transfer timeout is closed already.
        const QByteArray rest = finished->isOpen() ? finished->readAll() : QByteArray();
        if (!writeFailed && tmpFile->write(rest) != rest.size())
            writeFailed = true;
        // QFile buffers its writes, so a full disk may show up only here.
        if (!tmpFile->flush())
            writeFailed = true;
        tmpFile->close();
        if (tmpFile->error() != QFileDevice::NoError)
            writeFailed = true;
    }

    // Tested before the digest, so a broken transfer is reported with its real cause and not as a
    // mismatch.
    if (finished->error() != QNetworkReply::NoError) {
        fail(tr("Download failed: %1").arg(replyError(finished)));
        return;
    }

    // A failed write leaves this empty and so takes the mismatch path too; a file that was not
    // stored whole never reaches finishInstall().
    const QString computed = writeFailed || !tmpFile ? QString() : fileSha256(tmpPath);
    if (computed.isEmpty() || computed.size() != digest.size()
        || computed.compare(digest, Qt::CaseInsensitive) != 0) {
        fail(tr("Checksum mismatch — the download was discarded."));
        return;
    }
    finishInstall(tmpPath);
}

// Expects a file whose digest has already matched. It becomes executable only now, yet before the
// rename, so the target never appears without its execute bits. QFile::rename() would not do here,
// since it refuses to overwrite an existing file.
void YtDlpManager::finishInstall(const QString& path)
{
    const QString target = managedPath();
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                    | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                    | QFileDevice::ReadOther | QFileDevice::ExeOther);
    // rename(2) replaces the old copy atomically, so a working copy stays in
    // place until the new one is there.
    if (std::rename(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()) != 0) {
        // The previous copy is still in place; fail() deletes only the temporary file.
        fail(tr("Couldn't install the downloaded binary."));
        return;
    }

    // A matching digest does not prove that the program runs on this system, so it is tried once.
    // The old copy is already replaced by then, so a failure leaves no managed copy at all.
    const QString version = runVersion(target);
    if (version.isEmpty()) {
        QFile::remove(target);
        // The copy is gone, so no version may be claimed for it.
        QSettings().remove(versionKey);
        fail(tr("The downloaded yt-dlp could not be run."));
        return;
    }

    QSettings().setValue(versionKey, version);
    busy = false;
    if (tmpFile) {
        tmpFile->deleteLater();
        tmpFile = nullptr;
    }
    qInfo("%s", qUtf8Printable(QStringLiteral("[ytdlp] installed %1").arg(version)));
    emit installed(version);
}

// The common way out for every failed download step. It can be called at any stage, because each
// resource is tested before it is released.
void YtDlpManager::fail(const QString& message)
{
    if (reply) {
        QNetworkReply* r = reply;
        reply = nullptr; // abort() reports finished at once; that report is stale
        r->abort();
        r->deleteLater();
    }
    if (tmpFile) {
        tmpFile->close();
        tmpFile->deleteLater();
        tmpFile = nullptr;
    }
    if (!tmpPath.isEmpty())
        QFile::remove(tmpPath);
    // Cleared before failed() is emitted, so a slot may start another attempt straight away.
    busy = false;
    qWarning("%s", qUtf8Printable(QStringLiteral("[ytdlp] %1").arg(message)));
    emit failed(message);
}
