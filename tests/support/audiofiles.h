#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace testsupport {

// Tags as ffmpeg metadata keys and values ("title", "track", "date"…).
using Tags = QList<QPair<QString, QString>>;

// Writes a short sine tone in the format of the path's extension (mp3, flac,
// ogg, opus, m4a, wav, and m4b, aac, aiff, aif, wma, wv, mp2, spx, tta, ac3;
// either case) with the given tags, through ffmpeg.
// Returns false and fills error when ffmpeg fails.
bool makeAudio(const QString& path, const Tags& tags = {}, double seconds = 1.0, QString* error = nullptr);

// A small solid-colour image, JPEG or PNG by the path's extension (ffmpeg).
bool makeImage(const QString& path, const QString& colour = QStringLiteral("red"), QString* error = nullptr);

// The first bytes of a valid audio file, as a broken download leaves it.
bool truncateCopy(const QString& from, const QString& to, qint64 bytes);

struct Picture
{
    QByteArray data;
    QString mimeType;
    QString pictureType; // "Front Cover", "Other", …
};

// Sets text tags (TagLib property names: "TITLE", "ARTIST"…) through TagLib,
// for values too long for an ffmpeg command line.
bool setTags(const QString& path, const Tags& tags);

// Replaces the file's embedded pictures through TagLib; an empty list removes them.
bool setPictures(const QString& path, const QList<Picture>& pictures);

// Sets a file's modification time (seconds since the epoch).
bool setModified(const QString& path, qint64 secs);

QByteArray readAll(const QString& path);

} // namespace testsupport
