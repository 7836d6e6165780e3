#include "library/musiclibrary.h"

#include "core/libraryfolder.h"
#include "library/filereadstream.h"
#include "library/tagguard.h"

#include <QCoreApplication>
#include <QDate>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QMetaObject>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QWaitCondition>
#include <QtConcurrent/QtConcurrentMap>

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tpropertymap.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <dirent.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct ScanItem
{
    QString path;
    qint64 mtime = 0;
    QString sourceLabel;
};

// A file as the walk finds it. The walk may run far ahead of its reader
// (all of a large library while the stored rows still load), so it keeps
// the name's own bytes beside its folder's path, which all the folder's
// files share, instead of a whole path for each file.
struct FoundFile
{
    QString folder; // ends in "/"
    QByteArray name;
    qint64 mtime = 0;
    QString sourceLabel;

    QString path() const
    {
        const QString decoded = QString::fromUtf8(name);
        // Built at its own length: a plain + would leave it in a buffer
        // rounded up to a power of two, and the scan keeps it while the file
        // is read.
        QString path(folder.size() + decoded.size(), Qt::Uninitialized);
        std::copy(decoded.cbegin(), decoded.cend(), std::copy(folder.cbegin(), folder.cend(), path.begin()));
        return path;
    }
};

struct ParsedRow
{
    Track track;
    qint64 mtime = 0;
    bool ok = false;
};

constexpr int rowsPerTransaction = 250;
constexpr int appendBatchSize = 200;
constexpr int minYear = 1860;
constexpr qsizetype parseChunk = 256;
constexpr qsizetype walkBatch = 128;

int scanThreads()
{
    return std::min(QThread::idealThreadCount(), 2);
}

// Read once per process: how many written rows per scanProgress signal.
int progressEvery()
{
    static const int n = [] {
        bool ok = false;
        const int v = qEnvironmentVariableIntValue("TP_SCAN_PROGRESS_EVERY", &ok);
        return (ok && v > 0) ? v : 1;
    }();
    return n;
}

QString fromTag(const TagLib::String& s)
{
    return QString::fromStdString(s.to8Bit(true));
}

bool plausibleYear(int year)
{
    return year >= minYear && year <= QDate::currentDate().year() + 1;
}

// The number of the first run of four ASCII digits in the text, or 0.
int firstFourDigits(const QString& text)
{
    int run = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        run = (c >= u'0' && c <= u'9') ? run + 1 : 0;
        if (run == 4)
            return QStringView(text).mid(i - 3, 4).toInt();
    }
    return 0;
}

// The first plausible year among the date keys: only the first four-digit
// run of each key's first value is looked at.
int yearFromProperties(const TagLib::PropertyMap& properties)
{
    for (const char* key : { "DATE", "ORIGINALDATE", "YEAR", "ORIGINALYEAR" }) {
        const auto it = properties.find(key);
        if (it == properties.end() || it->second.isEmpty())
            continue;
        const int year = firstFourDigits(fromTag(it->second.front()));
        if (plausibleYear(year))
            return year;
    }
    return 0;
}

// Whether a file name matches one of the audio patterns, without regard to
// case. The patterns are plain suffixes ("*.mp3"); any other is matched as a
// wildcard.
class NameFilter
{
public:
    NameFilter()
    {
        for (const QString& glob : audioGlobs()) {
            const QString rest = glob.mid(1);
            if (glob.startsWith(QLatin1Char('*')) && !rest.contains(QLatin1Char('*'))
                && !rest.contains(QLatin1Char('?')) && !rest.contains(QLatin1Char('[')))
                suffixes.append(rest.toUtf8().toLower());
            else
                others.append(QRegularExpression(QRegularExpression::wildcardToRegularExpression(glob),
                                                 QRegularExpression::CaseInsensitiveOption));
        }
    }

    bool matches(QByteArrayView name, const QString& decoded) const
    {
        for (const QByteArray& suffix : suffixes)
            if (name.size() >= suffix.size() && name.last(suffix.size()).compare(suffix, Qt::CaseInsensitive) == 0)
                return true;
        return std::any_of(others.begin(), others.end(),
                           [&decoded](const QRegularExpression& re) { return re.match(decoded).hasMatch(); });
    }

private:
    QList<QByteArray> suffixes;
    QList<QRegularExpression> others;
};

// Whether one folder's paths can begin with another's: one is a prefix of
// the other, as written or cleaned (a listed path starts with its folder).
bool overlapping(const QStringList& folders)
{
    for (qsizetype i = 0; i < folders.size(); ++i) {
        for (qsizetype j = 0; j < folders.size(); ++j) {
            if (i == j || folders.at(i).isEmpty() || folders.at(j).isEmpty())
                continue;
            if (folders.at(i).startsWith(folders.at(j))
                || QDir::cleanPath(folders.at(i)).startsWith(QDir::cleanPath(folders.at(j))))
                return true;
        }
    }
    return false;
}

// Walks the library folders on a thread of its own, so the walk runs while
// the library thread loads the stored rows; hands out what it finds in
// batches, each path once, in walk order.
//
// The folders are read with readdir itself rather than QDirIterator, which
// ends a folder's listing at the first name that is not valid UTF-8 and so
// hides everything after it. Here such a name is skipped, the folder is
// noted as not wholly listed, and the rows under it are kept.
class FolderWalk
{
public:
    FolderWalk(const QStringList& folders, const QAtomicInt& cancel, const QAtomicInt& stop)
        : folders(folders)
        , cancel(cancel)
        , stop(stop)
    {
        thread.reset(QThread::create([this] { run(); }));
        thread->setObjectName(QStringLiteral("scan walk"));
        thread->start();
    }
    ~FolderWalk() { thread->wait(); } // the walk stops by itself on cancel

    // Waits for the next batch; false once the walk has ended and all was taken.
    bool next(QList<FoundFile>* out)
    {
        QMutexLocker lock(&mutex);
        while (pending.isEmpty() && !done)
            wake.wait(&mutex);
        if (pending.isEmpty())
            return false;
        out->swap(pending);
        pending.clear();
        return true;
    }

    // Once next() gave false: the folders (each ending in "/") whose listing
    // was not complete. No row under them may be taken for a vanished file.
    QStringList incomplete() const
    {
        QMutexLocker lock(&mutex);
        return partial;
    }

private:
    void hand(QList<FoundFile>* found, bool last)
    {
        QMutexLocker lock(&mutex);
        pending.append(std::move(*found));
        found->clear();
        if (last)
            partial = partialSoFar;
        done = last;
        wake.wakeAll();
    }

    struct Open
    {
        DIR* dir = nullptr;
        QString path; // ends in "/"
        int undecodable = 0;
    };

    // Ends the listing of the innermost folder: its handle closed, and the
    // folder noted when it could not be listed whole.
    void close(Open& open, bool failed)
    {
        if (failed || open.undecodable > 0)
            partialSoFar.append(open.path);
        if (open.undecodable > 0)
            qWarning("[scan] %d file name(s) in %s are not valid UTF-8 and were skipped; no row under that folder "
                     "is removed",
                     open.undecodable, qUtf8Printable(open.path));
        else if (failed)
            qWarning("[scan] could not list all of %s; no row under that folder is removed",
                     qUtf8Printable(open.path));
        closedir(open.dir);
    }

    void run()
    {
        // Only folders that overlap can list a path twice; a set of every
        // path found costs a few hundred bytes a file.
        const bool dedupe = overlapping(folders);
        QSet<QString> seen;
        QList<FoundFile> found;
        const NameFilter filter;
        std::vector<Open> stack;
        for (const QString& folder : std::as_const(folders)) {
            if (folder.isEmpty())
                continue;
            if (stopped())
                break;
            const QString label = QDir(folder).dirName();
            // A folder that is missing or unreadable yields no files.
            if (DIR* top = opendir(QFile::encodeName(folder).constData()))
                stack.push_back({ top, folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'), 0 });
            // Depth first, a subfolder's files as soon as the subfolder comes
            // up; a large or slow folder must not hold up shutdown.
            while (!stack.empty()) {
                if (stopped()) {
                    for (Open& open : stack)
                        closedir(open.dir);
                    stack.clear();
                    break;
                }
                Open& open = stack.back();
                errno = 0;
                const dirent* entry = readdir(open.dir);
                if (!entry) {
                    const bool failed = errno != 0;
                    close(open, failed);
                    stack.pop_back();
                    continue;
                }
                const QByteArrayView name(entry->d_name);
                // Hidden entries and the folder's own links are left out.
                if (name.startsWith('.'))
                    continue;
                if (!name.isValidUtf8()) {
                    ++open.undecodable;
                    continue;
                }
                unsigned char type = entry->d_type;
                struct stat info {};
                bool haveInfo = false;
                const int dirFd = dirfd(open.dir);
                if (type == DT_UNKNOWN) {
                    if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                        continue;
                    type = S_ISDIR(info.st_mode)   ? DT_DIR
                        : S_ISLNK(info.st_mode) ? DT_LNK
                        : S_ISREG(info.st_mode) ? DT_REG
                                                : DT_UNKNOWN;
                    haveInfo = type == DT_REG;
                }
                if (type == DT_DIR) {
                    // Links to folders are not followed (they are DT_LNK).
                    const QString sub = open.path + QString::fromUtf8(name) + QLatin1Char('/');
                    const int fd = openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
                    if (!dir) {
                        if (fd >= 0)
                            ::close(fd);
                        // It is there but cannot be read: keep what is known under it.
                        partialSoFar.append(sub);
                        qWarning("[scan] could not list %s; no row under that folder is removed", qUtf8Printable(sub));
                        continue;
                    }
                    stack.push_back({ dir, sub, 0 });
                    continue;
                }
                if (type != DT_REG && type != DT_LNK)
                    continue;
                const QString decoded = QString::fromUtf8(name);
                if (!filter.matches(name, decoded))
                    continue;
                // A link counts as the file it points to; one to a folder or
                // to nothing is left out.
                if (!haveInfo || type == DT_LNK) {
                    if (fstatat(dirFd, entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode))
                        continue;
                }
                // Whole seconds, as QFileInfo's time gives them.
                FoundFile file { open.path, name.toByteArray(), qint64(info.st_mtim.tv_sec), label };
                if (dedupe) {
                    const QString path = file.path();
                    if (seen.contains(path))
                        continue;
                    seen.insert(path);
                }
                found.append(std::move(file));
                if (found.size() >= walkBatch)
                    hand(&found, false);
            }
        }
        hand(&found, true);
    }

    const QStringList folders;
    bool stopped() const { return cancel.loadRelaxed() != 0 || stop.loadRelaxed() != 0; }

    const QAtomicInt& cancel;
    const QAtomicInt& stop;
    std::unique_ptr<QThread> thread;
    mutable QMutex mutex;
    QWaitCondition wake;
    QList<FoundFile> pending;
    QStringList partialSoFar; // walk thread only
    QStringList partial;
    bool done = false;
};

void releaseFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

ParsedRow parseItem(const ScanItem& item)
{
    ParsedRow row;
    bool ok = false;
    row.track = MusicLibrary::parseTags(item.path, &ok);
    row.mtime = item.mtime;
    row.ok = ok;
    return row;
}

} // namespace

Track MusicLibrary::parseTags(const QString& path, bool* ok)
{
    Track track;
    track.url = QUrl::fromLocalFile(path);

    // One open serves the nesting check and TagLib. A file TagLib cannot
    // read without overflowing the stack is unreadable.
    FileReadStream stream(path);
    bool safe = true;
    if (stream.isOpen()) {
        safe = tagguard::safeToParse(stream);
        if (!safe)
            qWarning("[scan] tags nest too deep, not read: %s", qUtf8Printable(path));
        stream.clear();
        stream.seek(0);
    }
    const TagLib::FileRef ref = stream.isOpen() && safe
        ? TagLib::FileRef(&stream, true, TagLib::AudioProperties::Average)
        : TagLib::FileRef();
    if (ok)
        *ok = !ref.isNull();

    if (!ref.isNull()) {
        if (const TagLib::Tag* tag = ref.tag()) {
            track.title = fromTag(tag->title());
            track.artist = fromTag(tag->artist());
            track.album = fromTag(tag->album());
            track.trackNo = int(tag->track());
            // Formats parse the year out of free-form date text, so "12/5/03"
            // reads as 12; only a plausible year is taken from the tag.
            const int year = int(tag->year());
            track.year = plausibleYear(year) ? year : 0;
        }
        if (const TagLib::AudioProperties* props = ref.audioProperties()) {
            track.durationMs = props->lengthInMilliseconds();
            track.bitrate = props->bitrate();
        }
        if (track.year == 0)
            track.year = yearFromProperties(ref.properties());
    }

    if (track.title.isEmpty())
        track.title = QFileInfo(path).completeBaseName();
    return track;
}

void MusicLibrary::scan(const QStringList& folders)
{
    // Shutting down: a scan still queued must not start over.
    if (stopFlag.loadRelaxed() != 0)
        return;
    if (scanning) {
        // Delivered by the running scan's own event processing: keep the
        // latest request and run it when the scan ends.
        rescanPending = true;
        pendingFolders = folders;
        return;
    }

    // A request that reaches this point is newer than a remembered one.
    rescanPending = false;
    pendingFolders.clear();
    runScan(folders);

    if (!rescanPending)
        return;
    if (scanStopped()) {
        // Cancelled or shutting down: the folder change no longer matters.
        rescanPending = false;
        pendingFolders.clear();
        return;
    }
    // Behind any request still queued: if one is, it is newer and runs
    // first, and this finds nothing left to do.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (rescanPending)
                scan(std::exchange(pendingFolders, QStringList()));
        },
        Qt::QueuedConnection);
}

void MusicLibrary::reloadList()
{
    if (scanning)
        scanCovered = scanWritten;
    emit libraryLoaded(loadAll());
}

void MusicLibrary::runScan(const QStringList& folders)
{
    scanning = true;
    scanWritten = 0;
    scanCovered = 0;
    cancelFlag.storeRelease(0);

    if (!ensureDb()) {
        scanning = false;
        return;
    }

    qInfo("[scan] starting — %lld folder(s)", static_cast<long long>(folders.size()));
    const bool bench = qEnvironmentVariableIsSet("TP_SCAN_BENCH");
    QElapsedTimer scanClock;
    scanClock.start();

    // The walk starts at once and overlaps the load of the stored rows.
    std::unique_ptr<FolderWalk> walk;
    if (!folders.isEmpty())
        walk = std::make_unique<FolderWalk>(folders, cancelFlag, stopFlag);

    QHash<QString, qint64> known;
    const QList<Track> stored = loadAll(&known);
    const qint64 loadMs = scanClock.elapsed();
    const qsizetype loadedCount = stored.size();
    const bool cold = loadedCount == 0;
    emit libraryLoaded(stored);

    if (!walk) {
        scanning = false;
        return;
    }

    emit scanStatus(QCoreApplication::translate("QObject", "Scanning library…"));

    // Files to parse are handed to the pool in chunks while the walk goes
    // on, so a large first scan does not wait for the end of the walk.
    QHash<QString, qint64> unseen = std::move(known); // what is left is pruned
    int onDisk = 0;
    QList<ScanItem> items;
    QList<QFuture<ParsedRow>> parts;
    qsizetype queued = 0;
    const int threads = scanThreads();
    QElapsedTimer parseClock;
    // Parsing runs at most this far ahead of the writer: results waiting
    // to be written are whole tracks, and a scan of many changed files
    // would otherwise hold most of them at once.
    constexpr qsizetype parseAhead = 8 * parseChunk;
    int written = 0;
    const auto queueParse = [&](qsizetype atLeast) {
        while (items.size() - queued >= atLeast && items.size() > queued && queued - written < parseAhead) {
            if (parts.isEmpty()) {
                pool.setMaxThreadCount(threads);
                parseClock.start();
            }
            const qsizetype n = std::min<qsizetype>(parseChunk, items.size() - queued);
            parts.append(QtConcurrent::mapped(&pool, items.mid(queued, n), parseItem));
            queued += n;
        }
    };

    // The writer: rows go to the database strictly in file order. Rows
    // written while the walk still runs are reported (progress, appended
    // batches) once the walk has ended and the total is known.
    bool writing = false;
    bool wrote = false;
    QSqlQuery query;
    int total = 0;
    bool walkDone = false;
    // Rows written while the walk still runs. Their tracks are kept only
    // for a cold library's batches: progress needs the count alone, and a
    // scan of many changed files would otherwise hold most of them at once.
    int unreportedRows = 0;
    QList<Track> unreported;
    QList<Track> batch;
    QList<int> batchRows; // the row index of each track in batch
    // Sends the batch without the rows a reload announced meanwhile.
    const auto flushBatch = [&] {
        QList<Track> fresh;
        for (qsizetype i = 0; i < batch.size(); ++i)
            if (batchRows.at(i) >= scanCovered)
                fresh.append(batch.at(i));
        batch.clear();
        batchRows.clear();
        if (!fresh.isEmpty())
            emit tracksAppended(fresh);
    };
    QStringList probe;
    const int stride = progressEvery();

    const auto report = [&](int index, const Track& track) {
        const int done = index + 1;
        if (cold && index >= scanCovered) {
            batch.append(track);
            batchRows.append(index);
            if (batch.size() == appendBatchSize)
                flushBatch();
        }
        if (done % stride == 0 || done == total) {
            const ScanItem& item = items.at(index);
            emit scanProgress(done, total, item.sourceLabel, QFileInfo(item.path).fileName());
        }
        items[index].path = QString(); // reported: not kept for the rest of the scan
    };
    // False once the scan is told to stop: that row is not written.
    const auto write = [&](const ParsedRow& row) {
        if (scanStopped())
            return false;
        if (!writing) {
            writing = true;
            db.transaction();
            query = prepareUpsert();
            batch.reserve(appendBatchSize);
        }
        upsert(query, row.track, row.mtime);
        wrote = true;
        if (!row.ok)
            probe.append(row.track.url.toLocalFile());
        const int index = written++;
        scanWritten = written;
        if (walkDone)
            report(index, row.track);
        else {
            ++unreportedRows;
            if (cold)
                unreported.append(row.track);
        }
        if (written % rowsPerTransaction == 0) {
            db.commit();
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            db.transaction();
        }
        return true;
    };

    // Position of the next result to write: chunk and index within it.
    qsizetype part = 0;
    int at = 0;
    bool stopped = false;
    // During the walk: write what is ready, without waiting. Only whole
    // chunks are queued then, so a chunk ends at parseChunk results.
    const auto writeReady = [&] {
        while (!stopped && part < parts.size() && parts.at(part).isResultReadyAt(at)) {
            if (!write(parts.at(part).resultAt(at))) {
                stopped = true;
                return;
            }
            if (++at == parseChunk) {
                // Written: its results are not kept for the rest of the scan.
                parts[part++] = QFuture<ParsedRow>();
                at = 0;
                queueParse(parseChunk);
            }
        }
    };

    QList<FoundFile> found;
    while (!scanStopped() && walk->next(&found)) {
        onDisk += int(found.size());
        for (const FoundFile& file : std::as_const(found)) {
            QString path = file.path();
            const auto k = unseen.constFind(path);
            if (k != unseen.constEnd()) {
                const bool unchanged = k.value() == file.mtime;
                // A changed file keeps the stored row's own path string,
                // which its track in the stored list shares, rather than a
                // second copy held for the rest of the scan.
                if (!unchanged)
                    path = k.key();
                unseen.erase(k);
                if (unchanged)
                    continue;
            }
            items.append(ScanItem { std::move(path), file.mtime, file.sourceLabel });
            queueParse(parseChunk);
        }
        found.clear();
        writeReady();
    }
    if (!scanStopped())
        queueParse(1);

    // Rows under a folder the walk could not list whole stay: their files
    // may well be there.
    const QStringList incomplete = walk->incomplete();
    if (!incomplete.isEmpty()) {
        for (auto k = unseen.begin(); k != unseen.end();) {
            const QString& path = k.key();
            const bool under = std::any_of(incomplete.begin(), incomplete.end(),
                                           [&path](const QString& folder) { return path.startsWith(folder); });
            k = under ? unseen.erase(k) : std::next(k);
        }
    }
    walk.reset();
    const qint64 walkMs = scanClock.elapsed();
    total = int(items.size());
    walkDone = true;
    const Track noTrack;
    for (int i = 0; i < unreportedRows; ++i)
        report(i, cold ? unreported.at(i) : noTrack);
    unreported.clear();
    unreported.squeeze();

    if (!parts.isEmpty()) {
        // Each iterator waits for its next result and ends where its
        // computation has no further one (its end, or a cancel), so nothing
        // past the last result is ever read.
        for (; !stopped && !scanStopped() && part < parts.size(); ++part, at = 0) {
            // A copy: queueing more chunks below may move the list's items.
            const QFuture<ParsedRow> future = parts.at(part);
            auto it = future.constBegin();
            if (at > 0)
                it += at;
            for (; it != future.constEnd(); ++it) {
                if (!write(*it)) {
                    stopped = true;
                    break;
                }
            }
            if (!stopped) {
                parts[part] = QFuture<ParsedRow>();
                queueParse(1);
            }
        }
        if (stopped || scanStopped()) {
            // Told to stop, not waited for: running parses finish on the pool
            // and their results are dropped.
            for (QFuture<ParsedRow>& f : parts)
                f.cancel();
        }
        if (writing)
            db.commit();

        if (cold && !batch.isEmpty())
            flushBatch();
        if (!scanStopped() && !probe.isEmpty())
            emit tracksNeedProbe(probe);
        if (bench) {
            const qint64 parseMs = parseClock.elapsed();
            std::fprintf(stderr, "[scan] parsed %d files in %lld ms using %d thread(s) (%.4f ms/file)\n", total,
                         static_cast<long long>(parseMs), threads, double(parseMs) / double(total));
            std::fflush(stderr);
        }
    }

    if (scanStopped()) {
        emit scanStatus(QString());
        scanning = false;
        return;
    }

    int pruned = 0;
    if (!unseen.isEmpty()) {
        // One transaction: an unmounted drive can take thousands of rows with it.
        db.transaction();
        QSqlQuery del(db);
        del.prepare(QStringLiteral("DELETE FROM tracks WHERE path=? AND remote=0"));
        for (auto k = unseen.constBegin(); k != unseen.constEnd(); ++k) {
            del.bindValue(0, k.key());
            del.exec();
            ++pruned;
        }
        db.commit();
    }

    // The list the window holds is the stored one: the new list shares every
    // row that did not change with it. What the parse phase freed is handed
    // back first, so that it does not add to the room the new list takes.
    if (wrote || pruned > 0) {
        if (wrote)
            releaseFreedMemory();
        emit libraryLoaded(loadRows(nullptr, &stored));
    }

    const char* kind = cold ? "cold" : "warm";
    const qint64 totalMs = scanClock.elapsed();
    qInfo("[scan] done — %d on disk (%s), parsed %d, pruned %d, %lld ms", onDisk, kind, total, pruned,
          static_cast<long long>(totalMs));
    if (bench) {
        std::fprintf(stderr, "[scan] total %lld ms — %d on disk (%s), load %lld ms, walk %lld ms, parsed %d, pruned %d\n",
                     static_cast<long long>(totalMs), onDisk, kind, static_cast<long long>(loadMs),
                     static_cast<long long>(walkMs - loadMs), total, pruned);
        std::fflush(stderr);
    }

    emit scanStatus(QString());
    scanning = false;
}
