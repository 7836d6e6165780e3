#include "library/musiclibrary.h"

#include <QDebug>
#include <QFileInfo>
#include <QSqlError>

namespace {

const QString searchColumns = QStringLiteral(
    "t.uri, t.path, t.remote, t.artist, t.title, t.album, t.duration, t.track_no, t.art_url, t.year, t.bitrate");

Track trackFromSearchRow(const QSqlQuery& q)
{
    Track t;
    t.url = QUrl(q.value(0).toString(), QUrl::TolerantMode);
    t.artist = q.value(3).toString();
    t.title = q.value(4).toString();
    t.album = q.value(5).toString();
    t.durationMs = q.value(6).toLongLong();
    t.trackNo = q.value(7).toInt();
    t.artUrl = q.value(8).toString();
    t.year = q.value(9).toInt();
    t.bitrate = q.value(10).toInt();
    if (q.value(2).toInt() == 0 && t.title.isEmpty())
        t.title = QFileInfo(q.value(1).toString()).completeBaseName();
    return t;
}

} // namespace

QString MusicLibrary::buildMatchQuery(const QString& text, int scope)
{
    QString normalised;
    normalised.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        bool keep;
        if (u < 128)
            keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        else
            keep = c.isLetterOrNumber();
        normalised += keep ? c : QChar(u' ');
    }
    const QStringList parts = normalised.split(u' ', Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return QString();

    // Every term is a quoted prefix string, so words such as AND, OR, NOT or
    // NEAR are searched for, never read as operators.
    QStringList terms;
    terms.reserve(parts.size());
    for (const QString& part : parts)
        terms.append(u'"' + part + QStringLiteral("\"*"));
    const QString joined = terms.join(u' ');

    switch (scope) {
    case SearchTitle:
        return QStringLiteral("title:(") + joined + u')';
    case SearchArtist:
        return QStringLiteral("artist:(") + joined + u')';
    case SearchAlbum:
        return QStringLiteral("album:(") + joined + u')';
    default:
        return joined;
    }
}

void MusicLibrary::search(const QString& text, int scope)
{
    if (!ensureDb())
        return;

    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (scope == SearchYear) {
        QString digits;
        for (QChar c : text) {
            const char16_t u = c.unicode();
            if ((u >= '0' && u <= '9') || (u >= 128 && c.category() == QChar::Number_DecimalDigit))
                digits += c;
        }
        if (digits.isEmpty()) {
            emit searchResults(text, {});
            return;
        }
        q.prepare(QStringLiteral("SELECT %1 FROM tracks t WHERE t.year > 0 AND CAST(t.year AS TEXT) LIKE ? "
                                 "ORDER BY t.year, t.artist COLLATE NOCASE")
                      .arg(searchColumns));
        q.addBindValue(digits + u'%');
    } else {
        const QString expression = buildMatchQuery(text, scope);
        if (expression.isEmpty()) {
            emit searchResults(text, {});
            return;
        }
        q.prepare(QStringLiteral("SELECT %1 FROM tracks_fts f JOIN tracks t ON t.rowid = f.rowid "
                                 "WHERE f.tracks_fts MATCH ? ORDER BY f.rank")
                      .arg(searchColumns));
        q.addBindValue(expression);
    }

    QList<Track> result;
    if (!q.exec()) {
        qWarning() << "search failed:" << q.lastError().text();
        emit searchResults(text, result);
        return;
    }
    while (q.next())
        result.append(trackFromSearchRow(q));
    emit searchResults(text, result);
}
