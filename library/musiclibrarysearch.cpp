#include "library/musiclibrary.h"

#include "library/sqlitestatement.h"

#include <QDebug>
#include <QSet>

namespace {

// More terms than anyone types; each costs a pass over the index, so a
// pasted page must not turn into thousands of them.
constexpr qsizetype maxTerms = 24;

} // namespace

QString MusicLibrary::buildMatchQuery(const QString& text, int scope)
{
    // Composed first: a letter typed as a base letter and a combining accent
    // is one letter, not a letter and a separator.
    const QString composed = text.normalized(QString::NormalizationForm_C);
    QString normalised;
    normalised.reserve(composed.size());
    for (QChar c : std::as_const(composed)) {
        const char16_t u = c.unicode();
        bool keep;
        if (u < 128)
            keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        else
            keep = c.isLetterOrNumber() || c.isMark();
        normalised += keep ? c : QChar(u' ');
    }
    const QStringList split = normalised.split(u' ', Qt::SkipEmptyParts);
    if (split.isEmpty())
        return QString();

    // The index folds case, so terms equal but for case are one; a term that
    // begins another adds nothing to it (every word matching the longer
    // prefix matches the shorter one).
    QStringList parts;
    QStringList folded;
    QSet<QString> seen;
    for (const QString& part : split) {
        if (parts.size() == 4 * maxTerms)
            break;
        const QString key = part.toCaseFolded();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        parts.append(part);
        folded.append(key);
    }
    QStringList kept;
    for (qsizetype i = 0; i < parts.size() && kept.size() < maxTerms; ++i) {
        bool implied = false;
        for (qsizetype j = 0; j < parts.size() && !implied; ++j)
            implied = j != i && folded.at(j).size() > folded.at(i).size() && folded.at(j).startsWith(folded.at(i));
        if (!implied)
            kept.append(parts.at(i));
    }

    // Every term is a quoted prefix string, so words such as AND, OR, NOT or
    // NEAR are searched for, never read as operators.
    QStringList terms;
    terms.reserve(kept.size());
    for (const QString& part : std::as_const(kept))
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

    QString parameter;
    std::unique_ptr<SqliteStatement>* statement = nullptr;
    QString (*sql)() = nullptr;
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
        statement = &yearSearch;
        sql = [] {
            return QStringLiteral("SELECT %1 FROM tracks t WHERE t.year > 0 AND CAST(t.year AS TEXT) LIKE ? "
                                  "ORDER BY t.year, t.artist COLLATE NOCASE")
                .arg(trackColumns(QStringLiteral("t.")));
        };
        parameter = digits + u'%';
    } else {
        parameter = buildMatchQuery(text, scope);
        if (parameter.isEmpty()) {
            emit searchResults(text, {});
            return;
        }
        statement = &textSearch;
        sql = [] {
            return QStringLiteral("SELECT %1 FROM tracks_fts f JOIN tracks t ON t.rowid = f.rowid "
                                  "WHERE f.tracks_fts MATCH ? ORDER BY f.rank")
                .arg(trackColumns(QStringLiteral("t.")));
        };
    }

    // Prepared once: the statement is the same for every search, only its
    // parameter changes.
    if (*statement && (*statement)->prepared())
        (*statement)->reset();
    else
        *statement = std::make_unique<SqliteStatement>(db, sql());
    SqliteStatement& q = **statement;
    q.bind(0, parameter);
    QList<Track> result;
    while (q.next())
        result.append(trackFromRow(q, result.isEmpty() ? nullptr : &result.constLast()));
    if (q.failed()) {
        qWarning() << "search failed:" << q.errorText();
        result.clear();
    }
    // Done with: the statement lets go of its read of the database.
    q.reset();
    emit searchResults(text, result);
}
