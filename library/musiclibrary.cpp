#include "library/musiclibrary.h"

#include <QTimer>

MusicLibrary::MusicLibrary(QObject* parent)
    : QObject(parent)
    , reloadTimer(new QTimer(this))
{
    reloadTimer->setSingleShot(true);
    reloadTimer->setInterval(300);
    connect(reloadTimer, &QTimer::timeout, this, &MusicLibrary::onReloadTimer);
}

MusicLibrary::~MusicLibrary() = default;

bool MusicLibrary::ensureDb() { return false; }
QSqlQuery MusicLibrary::prepareUpsert() { return QSqlQuery(db); }
void MusicLibrary::upsert(QSqlQuery&, const Track&, qint64) {}
void MusicLibrary::insertRemoteRows(const QList<Track>&) {}
QList<Track> MusicLibrary::loadAll(QHash<QString, qint64>*) { return {}; }
QString MusicLibrary::buildMatchQuery(const QString&, int) { return {}; }
void MusicLibrary::cancel() { cancelFlag.storeRelaxed(1); }
void MusicLibrary::search(const QString&, int) {}
void MusicLibrary::enrichMetadata(const QString&, const QString&, const QString&, const QString&, int, qlonglong) {}
void MusicLibrary::importTracks(const QList<Track>&) {}
void MusicLibrary::removeTracks(const QStringList&) {}
void MusicLibrary::beginImportJob(const QString&, const QString&, const QString&, const QStringList&) {}
void MusicLibrary::commitImportedTrack(const QString&, const QString&, const Track&) {}
void MusicLibrary::failImportEntries(const QString&, const QStringList&) {}
void MusicLibrary::loadPendingImports() {}
void MusicLibrary::cancelAllImports(bool) {}
void MusicLibrary::syncSubsonic(const QString&, const QList<Track>&, qlonglong, bool) {}
void MusicLibrary::createTracksTable() {}
void MusicLibrary::createFtsSchema() {}
void MusicLibrary::createImportsTable() {}
void MusicLibrary::rebuildSchema(int) {}
QList<Track> MusicLibrary::salvageRemoteRows() { return {}; }
int MusicLibrary::writeRemoteRows(const QList<Track>&, qint64, const char*) { return 0; }
void MusicLibrary::scheduleImportRefresh() {}
void MusicLibrary::onReloadTimer() {}
void MusicLibrary::finalizeImportJobIfDone(const QString&) {}
