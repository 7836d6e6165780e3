#include "core/playliststore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

#include <algorithm>

namespace {

QString appDataDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// File names hold at most 255 bytes, and a replacing write goes through a
// temporary file named after the playlist file plus ".XXXXXX": a longer name
// could be written once and never again.
constexpr qsizetype maxNameBytes = 255 - qsizetype(sizeof(".m3u8") - 1) - qsizetype(sizeof(".XXXXXX") - 1);

// The longest start of the text that fits in the byte budget as UTF-8,
// never splitting a character.
QString capUtf8(const QString& text, qsizetype budget)
{
    qsizetype bytes = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const char32_t u = text.at(i).unicode();
        qsizetype units = 1;
        qsizetype width = u < 0x80 ? 1 : (u < 0x800 ? 2 : 3);
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            units = 2;
            width = 4;
        }
        if (bytes + width > budget)
            break;
        bytes += width;
        i += units;
    }
    return text.left(i);
}

QByteArray encodeLines(const QStringList& lines)
{
    QByteArray out;
    for (const QString& line : lines) {
        out += line.toUtf8();
        out += '\n';
    }
    return out;
}

} // namespace

PlaylistStore::PlaylistStore()
    : dir(appDataDir() + QStringLiteral("/playlists"))
    , queueFile(appDataDir() + QStringLiteral("/queue.m3u8"))
{
}

QString PlaylistStore::sanitize(const QString& name)
{
    QString out = name.trimmed();
    for (QChar& c : out) {
        // A NUL would end the file name early, other control characters
        // make names no one can type again.
        if (c.category() == QChar::Other_Control) {
            c = QLatin1Char('_');
            continue;
        }
        switch (c.unicode()) {
        case u'"':
        case u'*':
        case u'/':
        case u':':
        case u'<':
        case u'>':
        case u'?':
        case u'\\':
        case u'|':
            c = QLatin1Char('_');
            break;
        default:
            break;
        }
    }
    out = capUtf8(out, maxNameBytes);
    return out.isEmpty() ? QStringLiteral("playlist") : out;
}

QString PlaylistStore::playlistPath(const QString& name) const
{
    return dir + QLatin1Char('/') + sanitize(name) + QStringLiteral(".m3u8");
}

bool PlaylistStore::exists(const QString& name) const
{
    return QFile::exists(playlistPath(name));
}

bool PlaylistStore::remove(const QString& name)
{
    return QFile::remove(playlistPath(name));
}

bool PlaylistStore::rename(const QString& oldName, const QString& newName)
{
    // QFile::rename never replaces an existing destination.
    return QFile::rename(playlistPath(oldName), playlistPath(newName));
}

QStringList PlaylistStore::names() const
{
    // Hidden files too: a playlist whose name begins with a dot is still one.
    QDir d(dir);
    QFileInfoList files = d.entryInfoList({QStringLiteral("*.m3u8")},
                                          QDir::Files | QDir::Hidden, QDir::Unsorted);
    std::sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
        return a.fileName().compare(b.fileName(), Qt::CaseSensitive) < 0;
    });
    QStringList out;
    out.reserve(files.size());
    for (const QFileInfo& fi : files)
        out.append(fi.completeBaseName());
    return out;
}

QStringList PlaylistStore::readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QTextStream in(&f);
    in.setEncoding(QStringConverter::Utf8);
    QStringList out;
    QString line;
    while (in.readLineInto(&line)) {
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(QLatin1Char('#')))
            continue;
        out.append(t);
    }
    return out;
}

QStringList PlaylistStore::readPaths(const QString& name) const
{
    return readFile(playlistPath(name));
}

QStringList PlaylistStore::readQueueCache() const
{
    return readFile(queueFile);
}

bool PlaylistStore::writeFile(const QString& path, const QStringList& lines, bool append) const
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray bytes = encodeLines(lines);

    if (append) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
            return false;
        const bool written = f.write(bytes) == bytes.size();
        const bool flushed = f.flush();
        f.close();
        return written && flushed && f.error() == QFileDevice::NoError;
    }

    // Written beside the target and renamed over it on success, so a full
    // disk or a crash leaves the old file as it was.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    if (f.write(bytes) != bytes.size()) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

bool PlaylistStore::write(const QString& name, const QStringList& lines)
{
    return writeFile(playlistPath(name), lines, false);
}

bool PlaylistStore::append(const QString& name, const QStringList& lines)
{
    return writeFile(playlistPath(name), lines, true);
}

void PlaylistStore::saveQueueCache(const QStringList& lines)
{
    writeFile(queueFile, lines, false);
}
