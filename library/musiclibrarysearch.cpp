#include "library/musiclibrary.h"

#include "library/sqlitestatement.h"

#include <QDebug>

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
                  .arg(trackColumns(QStringLiteral("t.")));
        parameter = digits + u'%';
    } else {
        parameter = buildMatchQuery(text, scope);
        if (parameter.isEmpty()) {
            emit searchResults(text, {});
            return;
        }
        sql = QStringLiteral("SELECT %1 FROM tracks_fts f JOIN tracks t ON t.rowid = f.rowid "
                             "WHERE f.tracks_fts MATCH ? ORDER BY f.rank")
                  .arg(trackColumns(QStringLiteral("t.")));
    }

    SqliteStatement q(db, sql);
    q.bind(0, parameter);
    QList<Track> result;
    while (q.next())
        result.append(trackFromRow(q));
    if (q.failed()) {
        qWarning() << "search failed:" << q.errorText();
        result.clear();
    }
    emit searchResults(text, result);
}
