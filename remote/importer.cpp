#include "remote/importer.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QUrl>
#include <QUuid>

#include "core/artcache.h"
#include "remote/importjson.h"

using importjson::firstOf;

namespace {

QString newJobId()
{
    // Id128 gives 32 hex digits without braces or hyphens.
    return QUuid::createUuid().toString(QUuid::Id128);
}

// Valid JSON that is not an object, such as an array, counts as a failure too, so stray output
// lines are skipped by the callers.
QJsonObject parseObject(const QByteArray& line, bool* ok)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    *ok = error.error == QJsonParseError::NoError && doc.isObject();
    return *ok ? doc.object() : QJsonObject();
}

} // namespace

Importer::Importer(QObject* parent)
    : QObject(parent)
    , net(new QNetworkAccessManager(this))
    , artDir(artcache::dir())
{
    // A cover that never arrives must not hold the job (and the queue) open.
    net->setTransferTimeout(defaultTransferTimeoutMs);
    // Connected once for all jobs, unlike the metadata process, which is created and connected
    // anew for each pass.
    connect(&ytdlp, &YtDlp::finished, this, &Importer::onEnumerateDone);
    connect(&ytdlp, &YtDlp::startFailed, this, &Importer::onEnumerateStartFailed);
}

void Importer::setTransferTimeout(int ms)
{
    net->setTransferTimeout(ms);
}

void Importer::start(const QString& url, bool createPlaylist, const QString& appendName)
{
    Job job;
    job.jobId = newJobId();
    job.url = url;
    job.createPlaylist = createPlaylist;
    job.appendName = appendName;
    job.needsEnumerate = true;
    enqueue(std::move(job));
}

void Importer::start(const QString& url, const QStringList& entryUrls, bool createPlaylist,
                     const QString& appendName, const QString& title,
                     const QHash<QString, importjson::EntryHint>& hints)
{
    if (entryUrls.isEmpty()) {
        start(url, createPlaylist, appendName);
        return;
    }
    Job job;
    job.jobId = newJobId();
    job.url = url;
    job.createPlaylist = createPlaylist;
    job.appendName = appendName;
    job.entryUrls = entryUrls;
    job.title = title;
    job.hints = hints;
    job.entriesKnown = true;
    enqueue(std::move(job));
}

QStringList Importer::jobIds() const
{
    QStringList ids;
    if (busy)
        ids.append(current.jobId);
    for (const Job& job : queue)
        ids.append(job.jobId);
    return ids;
}

void Importer::resumeImportJob(const QString& jobId, const QString& createName, const QString& appendName,
                               const QStringList& entryUrls)
{
    if (entryUrls.isEmpty())
        return;
    Job job;
    job.jobId = jobId;
    job.createName = createName;
    job.appendName = appendName;
    job.entryUrls = entryUrls;
    job.hints = resumedHints.take(jobId);
    job.resumed = true;
    enqueue(std::move(job));
}

void Importer::describeResumedEntries(const QString& jobId, const QStringList& entryUrls, const QList<Track>& hints)
{
    QHash<QString, importjson::EntryHint>& known = resumedHints[jobId];
    for (qsizetype i = 0; i < entryUrls.size() && i < hints.size(); ++i) {
        importjson::EntryHint hint;
        hint.title = hints.at(i).title;
        hint.durationMs = hints.at(i).durationMs;
        hint.thumbnail = hints.at(i).artUrl;
        known.insert(entryUrls.at(i), hint);
    }
}

void Importer::enqueue(Job job)
{
    queue.append(std::move(job));
    pump();
}

void Importer::pump()
{
    // Re-entered from job ends and from start failures reported inside a
    // step; busy makes the nested calls harmless.
    if (busy)
        return;
    // The active flag falls only when the queue is empty, so it does not flicker between
    // consecutive jobs.
    if (queue.isEmpty()) {
        setActive(false);
        return;
    }
    if (YtDlp::path().isEmpty()) {
        // The job is taken off before the signal, and the recursion then works through the rest:
        // three queued jobs are dropped one by one, each new one with its own failed().
        const Job dropped = queue.takeFirst();
        if (!dropped.resumed)
            emit failed(QObject::tr("yt-dlp not found — set its path in Settings"));
        pump();
        return;
    }

    current = queue.takeFirst();
    // Copied because setActive() emits, and a receiver that cancels and starts another import
    // replaces current.
    const QString jobId = current.jobId;
    busy = true;
    cancelled = false;
    setActive(true);
    if (!stillRunning(jobId))
        return;
    lineBuffer.clear();
    // Set from the caller's title; if that is empty, enumeration may fill it in.
    sourceTitle = current.title;
    pendingEntries.clear();
    importedCount = 0;
    pendingCovers = 0;
    hydrateDone = false;

    // A new job with known entries still has to announce them through enumerated(); a resumed one
    // goes directly to the metadata pass.
    if (current.needsEnumerate)
        startEnumerate();
    else if (current.entriesKnown)
        beginHydrateJob();
    else
        startHydrate();
}

void Importer::setActive(bool value)
{
    if (value == active)
        return;
    active = value;
    emit importActiveChanged(value);
}

void Importer::clearProc()
{
    if (hydrateProc) {
        // This can run inside one of the process's own signals, so the object is disconnected now
        // and deleted from the event loop.
        disconnect(hydrateProc, nullptr, this, nullptr);
        hydrateProc->deleteLater();
        hydrateProc = nullptr;
    }
    lineBuffer.clear();
}

bool Importer::stillRunning(const QString& jobId) const
{
    // A receiver of the signal just emitted may have cancelled, and even
    // started the next job; the step that emitted it must then go no further.
    return busy && !cancelled && current.jobId == jobId;
}

void Importer::endJob()
{
    // busy is still set while this is emitted, so a job that a receiver adds waits in the queue
    // for the pump() below.
    emit status(QString());
    busy = false;
    pump();
}

void Importer::onEnumerateStartFailed(const QString& error)
{
    if (!current.resumed)
        emit failed(error);
    endJob();
}

void Importer::cancelAll()
{
    // Set first, so that stillRunning() and the cover handlers refuse to continue; it stays set
    // until pump() starts another job.
    cancelled = true;
    queue.clear();
    ytdlp.cancel();
    if (QProcess* proc = std::exchange(hydrateProc, nullptr)) {
        // Cut the connections first so that nothing of the dying process
        // reaches us; the object goes once the process is reaped, so that
        // its destructor never has to wait for it.
        disconnect(proc, nullptr, this, nullptr);
        if (proc->state() == QProcess::NotRunning) {
            proc->deleteLater();
        } else {
            connect(proc, &QProcess::finished, proc, &QObject::deleteLater);
            proc->kill();
        }
    }
    clearProc();
    // The set is emptied before the loop, and each reply is disconnected before abort(), which
    // emits finished() itself and would otherwise run the cover handler.
    const QSet<QNetworkReply*> replies = std::exchange(coverReplies, {});
    for (QNetworkReply* reply : replies) {
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
    pendingCovers = 0;
    busy = false;
    emit status(QString());
    setActive(false);
    qInfo("[import] cancelled");
}

// --- Enumeration ---

void Importer::startEnumerate()
{
    // A URL that is refused ends the job here, before any process is started.
    const QString problem = YtDlp::pageUrlProblem(current.url);
    if (!problem.isEmpty()) {
        qWarning().noquote() << QStringLiteral("[import] enumerate failed — ") + problem;
        emit failed(problem);
        endJob();
        return;
    }
    qInfo().noquote() << QStringLiteral("[import] enumerate ") + current.url;
    const QString jobId = current.jobId;
    emit status(QObject::tr("Reading %1…").arg(current.url));
    if (!stillRunning(jobId))
        return;
    // "--" as well: the URL has been checked, but yt-dlp must never read it as an option.
    ytdlp.run({QStringLiteral("--flat-playlist"), QStringLiteral("--dump-json"), QStringLiteral("--no-warnings"),
               QStringLiteral("--ignore-errors"), QStringLiteral("--"), current.url},
              QByteArray());
}

// The exit code is not read: whatever was listed counts, also on a failing exit.
void Importer::onEnumerateDone(int /*exitCode*/, const QByteArray& out, const QByteArray& err)
{
    importjson::Listing listing = importjson::parseListing(out);
    const QStringList& entries = listing.entryUrls;
    if (sourceTitle.isEmpty())
        sourceTitle = listing.title;

    if (!entries.isEmpty()) {
        current.entryUrls = entries;
        current.hints = std::move(listing.hints);
        qInfo("[import] enumerated %lld entry(ies) for job %s", static_cast<long long>(entries.size()),
              qPrintable(current.jobId));
        beginHydrateJob();
        return;
    }

    const QString errText = QString::fromUtf8(err).trimmed();
    QString reason = errText.section(QLatin1Char('\n'), 0, 0).trimmed();
    QString told;
    if (reason.isEmpty()) {
        reason = QObject::tr("yt-dlp returned nothing");
        told = reason;
    } else {
        told = QObject::tr("%1 — %2").arg(current.url, YtDlp::errorInWords(errText));
    }
    qWarning().noquote() << QStringLiteral("[import] enumerate failed — ") + reason;
    emit status(QString());
    if (!current.resumed)
        emit failed(told);
    busy = false;
    pump();
}

void Importer::beginHydrateJob()
{
    if (current.createPlaylist)
        current.createName = sourceTitle.isEmpty() ? QObject::tr("Imported") : sourceTitle;
    const QString jobId = current.jobId;
    emit enumerated(jobId, current.createName, current.appendName, current.entryUrls);
    if (!stillRunning(jobId))
        return;
    QStringList described;
    QList<Track> hints;
    for (const QString& entry : std::as_const(current.entryUrls)) {
        const auto it = current.hints.constFind(entry);
        if (it == current.hints.cend())
            continue;
        Track hint;
        hint.title = it->title;
        hint.durationMs = it->durationMs;
        hint.artUrl = it->thumbnail;
        if (hint.title.isEmpty() && hint.durationMs == 0 && hint.artUrl.isEmpty())
            continue;
        described.append(entry);
        hints.append(hint);
    }
    if (!described.isEmpty())
        emit entriesDescribed(jobId, described, hints);
    if (stillRunning(jobId))
        startHydrate();
}

// --- Metadata pass ---

void Importer::startHydrate()
{
    // An entry leaves this set when a metadata line is matched to it; what remains at the end of
    // the pass is reported as failed. Being a set, it holds a repeated URL once.
    pendingEntries = QSet<QString>(current.entryUrls.cbegin(), current.entryUrls.cend());
    seenUris.clear();
    importedCount = 0;
    pendingCovers = 0;
    hydrateDone = false;

    auto* proc = new QProcess(this);
    hydrateProc = proc;
    connect(proc, &QProcess::readyReadStandardOutput, this, &Importer::onHydrateStdout);
    connect(proc, &QProcess::finished, this, &Importer::onHydrateFinished);
    connect(proc, &QProcess::started, this, &Importer::onHydrateStarted);
    connect(proc, &QProcess::errorOccurred, this,
            [this](QProcess::ProcessError error) { onHydrateError(static_cast<int>(error)); });
    // A failed start may be reported from inside start(); nothing here runs
    // after it.
    proc->start(YtDlp::path(),
                {QStringLiteral("--dump-json"), QStringLiteral("--no-warnings"), QStringLiteral("--ignore-errors"),
                 QStringLiteral("--batch-file"), QStringLiteral("-")},
                QIODevice::ReadWrite);
}

void Importer::onHydrateStarted()
{
    if (!hydrateProc)
        return;
    // The batch file "-" makes yt-dlp read its URLs from standard input, one per line. Closing the
    // channel marks the end of the list; without it the process would go on waiting for more.
    hydrateProc->write(current.entryUrls.join(QLatin1Char('\n')).toUtf8() + '\n');
    hydrateProc->closeWriteChannel();
}

void Importer::onHydrateStdout()
{
    QProcess* const proc = hydrateProc;
    if (!proc)
        return;
    // Output arrives in arbitrary pieces. If a chunk ends in the middle of an object, the complete
    // lines before it are parsed and the fragment stays here until the next chunk completes it.
    lineBuffer += proc->readAllStandardOutput();
    qsizetype newline;
    while ((newline = lineBuffer.indexOf('\n')) >= 0) {
        const QByteArray line = lineBuffer.left(newline);
        // Removed before parsing, because parsing emits signals, and a cancel in a receiver clears
        // this buffer.
        lineBuffer.remove(0, newline + 1);
        if (!line.trimmed().isEmpty())
            parseHydratedLine(line);
        // A receiver of our signals may have cancelled (and even started
        // another job); the rest of this output is no longer ours.
        if (hydrateProc != proc)
            return;
    }
}

void Importer::parseHydratedLine(const QByteArray& line)
{
    bool ok = false;
    const QJsonObject object = parseObject(line, &ok);
    if (!ok)
        return;
    const QString pageUrl = firstOf(object, {QLatin1StringView("webpage_url"), QLatin1StringView("original_url"),
                                             QLatin1StringView("url")});
    if (pageUrl.isEmpty())
        return;

    const QString originalUrl = firstOf(object, {QLatin1StringView("original_url")});
    const QString webpageUrl = firstOf(object, {QLatin1StringView("webpage_url")});
    QString entryUrl;
    if (pendingEntries.contains(originalUrl))
        entryUrl = originalUrl;
    else if (pendingEntries.contains(webpageUrl))
        entryUrl = webpageUrl;
    else if (!originalUrl.isEmpty())
        entryUrl = originalUrl;
    else
        entryUrl = pageUrl;

    // A bare media file's line has only its file name as title, and no
    // length or picture; what the listing said of the entry fills those.
    const importjson::EntryHint hint = current.hints.value(entryUrl);
    Track track;
    track.artist = importjson::artistFor(object, pageUrl);
    track.album = firstOf(object, {QLatin1StringView("album"), QLatin1StringView("playlist"),
                                   QLatin1StringView("playlist_title")});
    if (track.album.isEmpty())
        track.album = QStringLiteral("_unknown");
    track.title = firstOf(object, {QLatin1StringView("track"), QLatin1StringView("title"),
                                   QLatin1StringView("fulltitle")});
    if (!hint.title.isEmpty() && importjson::isGenericTitle(track.title, pageUrl))
        track.title = hint.title;
    if (track.title.isEmpty())
        track.title = pageUrl;
    track.durationMs = importjson::durationMsOf(object);
    if (track.durationMs == 0)
        track.durationMs = hint.durationMs;
    track.year = importjson::yearOf(object);
    QString thumbnail = firstOf(object, {QLatin1StringView("thumbnail")});
    if (thumbnail.isEmpty())
        thumbnail = hint.thumbnail;

    track.url = QUrl(pageUrl, QUrl::TolerantMode);
    if (seenUris.contains(indexKey(track.url))) {
        // Several tracks from one page (chapters, a set): each keeps its own URL.
        const QString own = object.value(QLatin1StringView("url")).toString();
        if (!own.isEmpty())
            track.url = QUrl(own, QUrl::TolerantMode);
    }
    seenUris.insert(indexKey(track.url));
    pendingEntries.remove(entryUrl);

    QString source = current.createName;
    if (source.isEmpty())
        source = sourceTitle;
    if (source.isEmpty())
        source = QObject::tr("import");
    QProcess* const proc = hydrateProc;
    const QLocale locale;
    // One pass, so a title holding "%1" or a URL holding "%2F" stays as it is.
    emit status(QObject::tr("Importing from %1 (%L2/%L3): %4")
                    .arg(source, locale.toString(importedCount + 1),
                         locale.toString(static_cast<qlonglong>(current.entryUrls.size())), track.title));
    if (cancelled || hydrateProc != proc)
        return;
    startCover(entryUrl, track, thumbnail);
}

void Importer::emitImported(const QString& entryUrl, const Track& track)
{
    // Tracks with and without a cover both pass through here, so importedCount matches the tracks
    // announced for the job.
    if (cancelled)
        return;
    ++importedCount;
    emit trackImported(current.jobId, entryUrl, track);
}

void Importer::onHydrateFinished()
{
    QProcess* const proc = hydrateProc;
    if (!proc)
        return;
    onHydrateStdout();
    if (hydrateProc != proc)
        return;
    if (!lineBuffer.trimmed().isEmpty()) {
        // The last object may come without a newline.
        lineBuffer.append('\n');
        onHydrateStdout();
        if (hydrateProc != proc)
            return;
    }
    lineBuffer.clear();

    const QStringList parts = QString::fromUtf8(proc->readAllStandardError())
                                  .trimmed()
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList errorLines;
    for (const QString& part : parts) {
        if (part.contains(QLatin1StringView("ERROR"), Qt::CaseInsensitive))
            errorLines.append(part.trimmed());
    }
    // yt-dlp takes the entries in order and gives each that fails one error
    // line, which names no entry; the entries left unanswered, in order,
    // tell which is which when the counts agree.
    QStringList unanswered;
    for (const QString& entry : std::as_const(current.entryUrls)) {
        if (pendingEntries.contains(entry) && !unanswered.contains(entry))
            unanswered.append(entry);
    }
    const bool paired = unanswered.size() == errorLines.size();
    int drmCount = 0;
    QStringList kept;
    QStringList logged;
    for (qsizetype i = 0; i < errorLines.size(); ++i) {
        const QString& line = errorLines.at(i);
        if (line.contains(QLatin1StringView("DRM"), Qt::CaseInsensitive)) {
            ++drmCount;
            continue;
        }
        logged.append(line);
        const QString reason = YtDlp::errorInWords(line);
        if (paired) {
            const QString entry = unanswered.at(i);
            const QString title = current.hints.value(entry).title;
            kept.append(QObject::tr("Not imported: %1 — %2").arg(title.isEmpty() ? entry : title, reason));
        } else {
            kept.append(QObject::tr("An entry was not imported — %1").arg(reason));
        }
    }
    QStringList messages;
    if (drmCount > 0)
        messages.append(QObject::tr("%n track(s) skipped — DRM-protected (e.g. SoundCloud Go+)", nullptr, drmCount));
    messages += kept;
    if (!messages.isEmpty()) {
        // yt-dlp's own lines go to the log; the toast says what they mean.
        QStringList forLog;
        if (drmCount > 0)
            forLog.append(messages.first());
        forLog += logged;
        qWarning().noquote() << QStringLiteral("[import] ") + forLog.join(QStringLiteral("; "));
        emit trackFailed(messages.join(QLatin1Char('\n')));
        if (hydrateProc != proc)
            return;
    }

    hydrateDone = true;
    finishHydratePassIfReady();
}

void Importer::finishHydratePassIfReady()
{
    // Called at the end of the process and after each cover. If the process ends with two covers
    // outstanding, that call and the first reply's return here, and the second reply's call goes
    // through.
    if (cancelled || !hydrateDone || pendingCovers > 0 || !busy)
        return;
    // Guard against a second end of the same pass.
    hydrateDone = false;
    // hydrateProc stays set after the process has exited, which lets it serve as the mark of this
    // pass until clearProc().
    QProcess* const proc = hydrateProc;

    if (!pendingEntries.isEmpty()) {
        emit importEntriesFailed(current.jobId, QStringList(pendingEntries.cbegin(), pendingEntries.cend()));
        if (hydrateProc != proc)
            return; // cancelled by a receiver
    }
    qInfo("[import] hydrate pass for job %s — %d imported, %lld left pending", current.jobId.toLocal8Bit().constData(),
          importedCount, static_cast<long long>(pendingEntries.size()));
    // A resumed job that brings nothing new ends quietly; its remaining entries were reported just
    // above.
    if (importedCount == 0 && !current.resumed) {
        emit failed(QObject::tr("Nothing could be imported from this source"));
        if (hydrateProc != proc)
            return;
    }
    clearProc();
    endJob();
}

void Importer::onHydrateError(int error)
{
    // Other errors (a crash, a closed pipe) are followed by finished().
    if (error != QProcess::FailedToStart || !hydrateProc)
        return;
    // Read before clearProc(), which lets go of the process.
    const QString text = hydrateProc->errorString();
    clearProc();
    if (!current.resumed)
        emit failed(text);
    endJob();
}

// --- Covers ---

void Importer::startCover(const QString& entryUrl, Track track, const QString& thumbnailUrl)
{
    // A track without a usable thumbnail is announced at once, with no cover.
    if (thumbnailUrl.isEmpty() || !importjson::isFetchableThumbnail(thumbnailUrl)) {
        emitImported(entryUrl, track);
        return;
    }
    const QString path = importjson::coverFilePath(artDir, thumbnailUrl);
    // A cover stored earlier is reused without a request, so tracks that share a thumbnail can
    // share the file.
    if (QFileInfo::exists(path)) {
        track.artUrl = QUrl::fromLocalFile(path).toString();
        emitImported(entryUrl, track);
        return;
    }

    // Counted before the request is made and taken back in its handler, which keeps the pass open
    // in between.
    ++pendingCovers;
    QNetworkReply* reply = net->get(QNetworkRequest(QUrl(thumbnailUrl, QUrl::TolerantMode)));
    coverReplies.insert(reply);
    QProcess* const proc = hydrateProc;
    // The track is captured by value because it must outlive this call; mutable allows the handler
    // to fill in its artUrl.
    connect(reply, &QNetworkReply::finished, this, [this, reply, proc, path, entryUrl, track]() mutable {
        coverReplies.remove(reply);
        reply->deleteLater();
        if (cancelled)
            return;
        // A failed download, data that is not an image or a failed store just leaves the cover
        // unset; the track is imported all the same.
        if (reply->error() == QNetworkReply::NoError) {
            const QByteArray data = reply->readAll();
            if (artcache::looksLikeImage(data) && artcache::store(path, data))
                track.artUrl = QUrl::fromLocalFile(path).toString();
        }
        --pendingCovers;
        emitImported(entryUrl, track);
        // A receiver of trackImported() may have cancelled and begun another job, whose pass this
        // reply must not finish.
        if (hydrateProc == proc)
            finishHydratePassIfReady();
    });
}
