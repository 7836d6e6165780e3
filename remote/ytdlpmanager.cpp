#include "remote/ytdlpmanager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>

namespace {
const QString versionKey = QStringLiteral("ytdlp/managedVersion");
} // namespace

YtDlpManager::YtDlpManager(QObject* parent, const QUrl& apiBase, const QUrl& downloadBase,
                           const QList<QSslCertificate>& extraCaCertificates)
    : QObject(parent)
    , net(new QNetworkAccessManager(this))
    , apiBase(apiBase)
    , downloadBase(downloadBase)
    , extraCaCertificates(extraCaCertificates)
{
}

QString YtDlpManager::managedPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
           + QStringLiteral("/bin/yt-dlp");
}

bool YtDlpManager::isManagedInstalled()
{
    return QFileInfo::exists(managedPath());
}

QString YtDlpManager::installedVersion()
{
    return QSettings().value(versionKey).toString();
}

QString YtDlpManager::assetName()
{
    const QString arch = QSysInfo::currentCpuArchitecture();
    if (arch == QLatin1String("arm64") || arch == QLatin1String("aarch64"))
        return QStringLiteral("yt-dlp_linux_aarch64");
    if (arch == QLatin1String("x86_64"))
        return QStringLiteral("yt-dlp_linux");
    return {};
}

void YtDlpManager::checkLatest()
{
}

void YtDlpManager::downloadLatest()
{
}

void YtDlpManager::remove()
{
}

void YtDlpManager::startBinaryDownload(const QString& digest)
{
    Q_UNUSED(digest);
}

void YtDlpManager::finishInstall(const QString& path)
{
    Q_UNUSED(path);
}

void YtDlpManager::fail(const QString& message)
{
    Q_UNUSED(message);
}

void YtDlpManager::onBinaryFinished(QNetworkReply* finished, const QString& digest)
{
    Q_UNUSED(finished);
    Q_UNUSED(digest);
}
