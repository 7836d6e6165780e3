/*
 * Makes small audio and image files with ffmpeg and changes their tags, pictures, length or
 * modification time. makeAudio chooses encoder and container by the suffix of the path; setTags
 * and setPictures then open an existing file with TagLib and save it in place. Failure is told by
 * returning false, or by empty bytes from readAll, and the two ffmpeg functions can also fill an
 * error text.
 */
#include "tests/support/audiofiles.h"

#include "tests/support/testsupport.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>
#include <taglib/tbytevector.h>
#include <taglib/tvariant.h>

namespace testsupport {

namespace {

// Expects the suffix in lower case and without its dot, as makeAudio passes it. Each entry names
// the container with -f, so ffmpeg does not have to guess it from the file name.
QStringList codecArgs(const QString& suffix)
{
    if (suffix == QLatin1String("mp3"))
        return { QStringLiteral("-c:a"), QStringLiteral("libmp3lame"), QStringLiteral("-b:a"), QStringLiteral("128k"),
                 QStringLiteral("-f"), QStringLiteral("mp3") };
    if (suffix == QLatin1String("flac"))
        return { QStringLiteral("-c:a"), QStringLiteral("flac"), QStringLiteral("-f"), QStringLiteral("flac") };
    if (suffix == QLatin1String("ogg") || suffix == QLatin1String("oga"))
        return { QStringLiteral("-c:a"), QStringLiteral("libvorbis"), QStringLiteral("-f"), QStringLiteral("ogg") };
    if (suffix == QLatin1String("opus"))
        return { QStringLiteral("-c:a"), QStringLiteral("libopus"), QStringLiteral("-f"), QStringLiteral("opus") };
    // ffmpeg's "ipod" muxer writes the MP4 variant used for .m4a and .m4b files.
    if (suffix == QLatin1String("m4a"))
        return { QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("96k"),
                 QStringLiteral("-f"), QStringLiteral("ipod") };
    if (suffix == QLatin1String("wav"))
        return { QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"), QStringLiteral("-f"), QStringLiteral("wav") };
    // The other formats a library folder may hold, where ffmpeg writes them.
    if (suffix == QLatin1String("m4b"))
        return { QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("96k"),
                 QStringLiteral("-f"), QStringLiteral("ipod") };
    // The same encoder as for m4a, but as a plain ADTS stream without an MP4 container.
    if (suffix == QLatin1String("aac"))
        return { QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("96k"),
                 QStringLiteral("-f"), QStringLiteral("adts") };
    // AIFF stores its samples big-endian, hence s16be where WAV takes s16le.
    if (suffix == QLatin1String("aiff") || suffix == QLatin1String("aif"))
        return { QStringLiteral("-c:a"), QStringLiteral("pcm_s16be"), QStringLiteral("-f"), QStringLiteral("aiff") };
    if (suffix == QLatin1String("wma"))
        return { QStringLiteral("-c:a"), QStringLiteral("wmav2"), QStringLiteral("-f"), QStringLiteral("asf") };
    if (suffix == QLatin1String("wv"))
        return { QStringLiteral("-c:a"), QStringLiteral("wavpack"), QStringLiteral("-f"), QStringLiteral("wv") };
    if (suffix == QLatin1String("mp2"))
        return { QStringLiteral("-c:a"), QStringLiteral("mp2"), QStringLiteral("-f"), QStringLiteral("mp2") };
    // Speex works at 8, 16 or 32 kHz, so the 44100 Hz source has to be resampled.
    if (suffix == QLatin1String("spx"))
        return { QStringLiteral("-c:a"), QStringLiteral("libspeex"), QStringLiteral("-ar"), QStringLiteral("16000"),
                 QStringLiteral("-f"), QStringLiteral("spx") };
    if (suffix == QLatin1String("tta"))
        return { QStringLiteral("-c:a"), QStringLiteral("tta"), QStringLiteral("-f"), QStringLiteral("tta") };
    if (suffix == QLatin1String("ac3"))
        return { QStringLiteral("-c:a"), QStringLiteral("ac3"), QStringLiteral("-f"), QStringLiteral("ac3") };
    // Empty marks an unknown suffix, which makeAudio reports as an error before it starts ffmpeg.
    return {};
}

// toStdString gives UTF-8 and TagLib assumes Latin-1 unless told otherwise: "é", two bytes in
// UTF-8, would become two characters.
TagLib::String toTag(const QString& s)
{
    return TagLib::String(s.toStdString(), TagLib::String::UTF8);
}

} // namespace

// The error pointer may be null, and its target is left untouched on success.
bool makeAudio(const QString& path, const Tags& tags, double seconds, QString* error)
{
    // Only the part after the last dot counts: "a.b.MP3" gives "mp3".
    const QStringList codec = codecArgs(QFileInfo(path).suffix().toLower());
    if (codec.isEmpty()) {
        if (error)
            *error = QStringLiteral("no codec for ") + path;
        return false;
    }
    // -nostdin keeps ffmpeg from reading the test's input and -y overwrites an existing file
    // without asking. With 0.5 seconds the source ends in "duration=0.5".
    QStringList args = { QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                         QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                         QStringLiteral("-i"),
                         QStringLiteral("sine=frequency=440:sample_rate=44100:duration=%1").arg(seconds) };
    // Each pair is passed as an argument of its own, so spaces and quotes in a value need no
    // escaping.
    for (const auto& [key, value] : tags)
        args << QStringLiteral("-metadata") << key + QLatin1Char('=') + value;
    // ffmpeg applies options to the next file named, so the codec must stand before the output
    // path.
    args << codec << path;
    QByteArray err;
    const int rc = run(QStringLiteral("ffmpeg"), args, nullptr, &err, 120000);
    if (rc != 0 && error)
        *error = QStringLiteral("ffmpeg failed (%1): ").arg(rc) + QString::fromLocal8Bit(err);
    return rc == 0;
}

// Names no image format, so ffmpeg takes it from the suffix of the path. The colour goes into the
// filter text as it is and must be one that ffmpeg knows.
bool makeImage(const QString& path, const QString& colour, QString* error)
{
    // The colour source has no end of its own, so -frames:v 1 stops it after one 16x16 picture.
    // -update 1 allows a single file name without a number pattern.
    const QStringList args = { QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                               QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                               QStringLiteral("lavfi"), QStringLiteral("-i"),
                               QStringLiteral("color=c=%1:s=16x16").arg(colour), QStringLiteral("-frames:v"),
                               QStringLiteral("1"), QStringLiteral("-update"), QStringLiteral("1"), path };
    QByteArray err;
    const int rc = run(QStringLiteral("ffmpeg"), args, nullptr, &err, 120000);
    if (rc != 0 && error)
        *error = QStringLiteral("ffmpeg failed (%1): ").arg(rc) + QString::fromLocal8Bit(err);
    return rc == 0;
}

bool truncateCopy(const QString& from, const QString& to, qint64 bytes)
{
    QFile in(from);
    QFile out(to);
    // The source is opened first, so an unreadable one leaves an existing target as it was.
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Reads at most the given number of bytes: a limit beyond the end copies the whole file, and 0
    // gives an empty one.
    const QByteArray head = in.read(bytes);
    return out.write(head) == head.size();
}

bool setTags(const QString& path, const Tags& tags)
{
    // Held in a variable because constData points into it.
    const QByteArray encoded = QFile::encodeName(path);
    // The false skips reading the audio properties, which tagging does not need.
    TagLib::FileRef ref(encoded.constData(), false);
    if (ref.isNull())
        return false;
    // Starts from the tags already present, because setProperties takes the map as the full set:
    // keys missing from it would be removed.
    TagLib::PropertyMap properties = ref.properties();
    for (const auto& [key, value] : tags)
        properties.replace(toTag(key), TagLib::StringList(toTag(value)));
    ref.setProperties(properties);
    return ref.save();
}

bool setPictures(const QString& path, const QList<Picture>& pictures)
{
    const QByteArray encoded = QFile::encodeName(path);
    TagLib::FileRef ref(encoded.constData(), false);
    if (ref.isNull())
        return false;
    // Takes the place of the pictures in the file, so an empty list removes them.
    TagLib::List<TagLib::VariantMap> list;
    for (const Picture& p : pictures) {
        TagLib::VariantMap map;
        map.insert("data", TagLib::ByteVector(p.data.constData(), static_cast<unsigned int>(p.data.size())));
        map.insert("mimeType", toTag(p.mimeType));
        map.insert("pictureType", toTag(p.pictureType));
        map.insert("description", TagLib::String());
        list.append(map);
    }
    // A refusal returns before save, so the file on disk stays unchanged.
    if (!ref.setComplexProperties("PICTURE", list))
        return false;
    return ref.save();
}

// Call it after any other change to the file, since a later write renews the time.
bool setModified(const QString& path, qint64 secs)
{
    QFile f(path);
    // setFileTime needs an open file. ReadWrite keeps the content, but creates an empty file when
    // the path does not exist.
    if (!f.open(QIODevice::ReadWrite))
        return false;
    return f.setFileTime(QDateTime::fromSecsSinceEpoch(secs), QFileDevice::FileModificationTime);
}

// Empty bytes stand for an empty file as well as for one that cannot be opened.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace testsupport
