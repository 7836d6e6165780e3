#pragma once

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

// Keeps a private, checksum-verified copy of yt-dlp in the application data
// directory: checks the latest release, downloads, installs, removes.
class YtDlpManager : public QObject
{
    Q_OBJECT

public:
    // The base URLs and extra CA certificates exist for tests, which stand
    // in for the release service with a loopback server; the program uses
    // the defaults.
    explicit YtDlpManager(QObject* parent = nullptr,
                          const QUrl& apiBase = QUrl(QStringLiteral("https://api.github.com")),
                          const QUrl& downloadBase = QUrl(QStringLiteral("https://github.com")),
                          const QList<QSslCertificate>& extraCaCertificates = {});

    static QString managedPath();
    static bool isManagedInstalled();
    static QString installedVersion();
    static QString assetName();

    bool isBusy() const { return busy; }
    // How long a request may go without any data before it fails (30 s
    // unless changed).
    void setTransferTimeout(int ms);
    static constexpr int defaultTransferTimeoutMs = 30000;

    void startBinaryDownload(const QString& digest);
    void finishInstall(const QString& path);
    void fail(const QString& message);

public slots:
    void checkLatest();
    void downloadLatest();
    void remove();

signals:
    void latestVersion(const QString& tag, bool updateAvailable);
    void checkFailed(const QString& message);
    void downloadProgress(qlonglong received, qlonglong total);
    void installed(const QString& version);
    void failed(const QString& message);
    void removed();

private:
    void onBinaryFinished(QNetworkReply* finished, const QString& digest);
    QString replyError(const QNetworkReply* r) const;

    QNetworkAccessManager* net = nullptr;
    QNetworkReply* reply = nullptr;
    QFile* tmpFile = nullptr;
    QString tmpPath;
    bool busy = false;

    QUrl apiBase;
    QUrl downloadBase;
    QList<QSslCertificate> extraCaCertificates;
    bool writeFailed = false;
};
