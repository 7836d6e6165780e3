#include "library/musiclibrary.h"

#include "library/sqlitestatement.h"

#include <QDebug>
#include <QFileInfo>

namespace {

const QString searchColumns = QStringLiteral(
    "t.uri, t.path, t.remote, t.artist, t.title, t.album, t.duration, t.track_no, t.art_url, t.year, t.bitrate");

Track trackFromSearchRow(const SqliteStatement& q)
{
    Track t;
    t.url = QUrl(q.text(0), QUrl::TolerantMode);
    t.artist = q.text(3);
    t.title = q.text(4);
    t.album = q.text(5);
    t.durationMs = q.integer(6);
    t.trackNo = int(q.integer(7));
    t.artUrl = q.text(8);
    t.year = int(q.integer(9));
    t.bitrate = int(q.integer(10));
    if (q.integer(2) == 0 && t.title.isEmpty())
        t.title = QFileInfo(q.text(1)).completeBaseName();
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

    QString sql;
    QString parameter;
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
        sql = QStringLiteral("SELECT %1 FROM tracks t WHERE t.year > 0 AND CAST(t.year AS TEXT) LIKE ? "
                             "ORDER BY t.year, t.artist COLLATE NOCASE")
                  .arg(searchColumns);
        parameter = digits + u'%';
    } else {
        parameter = buildMatchQuery(text, scope);
        if (parameter.isEmpty()) {
            emit searchResults(text, {});
            return;
        }
        sql = QStringLiteral("SELECT %1 FROM tracks_fts f JOIN tracks t ON t.rowid = f.rowid "
                             "WHERE f.tracks_fts MATCH ? ORDER BY f.rank")
                  .arg(searchColumns);
    }

    SqliteStatement q(db, sql);
    q.bind(0, parameter);
    QList<Track> result;
    while (q.next())
        result.append(trackFromSearchRow(q));
    if (q.failed()) {
        qWarning() << "search failed:" << q.errorText();
        result.clear();
    }
    emit searchResults(text, result);
}
