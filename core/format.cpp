/*
 * Turns durations and outside text into the strings the window shows. Where a text is both cut and
 * escaped, the cut comes first, so it cannot split an escape, and the result may end up longer
 * than maxShownChars.
 */
#include "core/format.h"

#include <QTextDocument>

static QString twoDigits(qint64 v)
{
    return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
}

QString formatTime(qint64 ms)
{
    // Fractions of a second are dropped: 3725999 ms gives "62:05".
    const qint64 minutes = ms > 0 ? ms / 60000 : 0;
    const qint64 seconds = ms > 0 ? (ms / 1000) % 60 : 0;
    return QStringLiteral("%1:%2").arg(minutes).arg(twoDigits(seconds));
}

QString formatDurationLong(qint64 ms)
{
    if (ms <= 0)
        return QStringLiteral("0:00");
    const qint64 s = ms / 1000;
    const qint64 hours = s / 3600;
    const qint64 minutes = (s % 3600) / 60;
    const qint64 seconds = s % 60;
    if (ms > 3599999)
        return QStringLiteral("%1:%2:%3").arg(hours).arg(twoDigits(minutes), twoDigits(seconds));
    return QStringLiteral("%1:%2").arg(minutes).arg(twoDigits(seconds));
}

qint64 totalDurationMs(const QList<Track>& tracks)
{
    qint64 total = 0;
    for (const Track& t : tracks)
        total += t.durationMs;
    return total;
}

QString shownText(const QString& text)
{
    if (text.size() <= maxShownChars)
        return text;
    // One place is kept for the ellipsis. If the last kept unit is a high surrogate, its other
    // half lies past the cut, so it goes too.
    qsizetype cut = maxShownChars - 1;
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QChar(0x2026);
}

QString menuText(const QString& text)
{
    QString out = shownText(text);
    out.replace(QLatin1Char('&'), QLatin1String("&&"));
    return out;
}

QString shortName(const QString& name)
{
    if (name.size() <= maxNameChars)
        return name;
    qsizetype cut = maxNameChars - 1;
    if (name.at(cut - 1).isHighSurrogate())
        --cut;
    // A whole last word reads better than a piece of it, unless that gives
    // away much of the room.
    const qsizetype blank = name.lastIndexOf(QLatin1Char(' '), cut);
    // With the cut at 47, a blank from 35 on is taken. No blank gives -1, which never passes, and
    // the word is split.
    if (blank >= cut - 12)
        cut = blank;
    QString out = name.left(cut);
    while (out.endsWith(QLatin1Char(' ')))
        out.chop(1);
    return out + QChar(0x2026);
}

QString windowTitleText(const QString& text)
{
    QString out = shownText(text);
    // Qt shows a doubled "[*]" as one literal mark.
    out.replace(QLatin1String("[*]"), QLatin1String("[*][*]"));
    return out;
}

QString toolTipText(const QString& text)
{
    const QString out = shownText(text);
    // Qt makes the same guess when it shows a tip, so plain text can go out unescaped.
    if (!Qt::mightBeRichText(out))
        return out;
    return QStringLiteral("<p style='white-space:pre'>%1</p>").arg(out.toHtmlEscaped());
}

QString wrappedToolTipText(const QString& text)
{
    // Always markup, because Qt wraps only rich-text tips; pre-wrap still keeps the text's own
    // line breaks.
    return QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(shownText(text).toHtmlEscaped());
}
