#include "core/playliststore.h"

#include "core/folderlisting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>
#include <QUrl>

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

// Reading trims every line and ends it at a line feed, so an entry with a
// line break inside or blanks at either end would not come back as it was.
bool survivesReading(const QString& entry)
{
    return !entry.contains(QLatin1Char('\n')) && !entry.contains(QLatin1Char('\r')) && entry == entry.trimmed();
}

// Such a local path is written as its percent-encoded file URL, which reads
// back as the same file; every other entry is written as it is.
QString lineFor(const QString& entry)
{
    if (survivesReading(entry) || !entry.startsWith(QLatin1Char('/')))
        return entry;
    return QUrl::fromLocalFile(entry).toString(QUrl::FullyEncoded);
}

QByteArray encodeLines(const QStringList& lines)
{
    // Room for every line as ASCII: a queue of many thousand entries is not
    // grown (and copied) a dozen times over.
    qsizetype size = 0;
    for (const QString& line : lines)
        size += line.size() + 1;
    QByteArray out;
    out.reserve(size);
    for (const QString& line : lines) {
        out += lineFor(line).toUtf8();
        out += '\n';
    }
    return out;
}

// Replaces the file through a temporary one renamed over it, so a full disk,
// a crash or a kill leaves either the old or the new whole file.
bool replaceFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    if (f.write(bytes) != bytes.size()) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

using LineAt = std::function<QString(qsizetype)>;

QByteArray encodedLine(const QString& entry)
{
    QByteArray line = lineFor(entry).toUtf8();
    line += '\n';
    return line;
}

// Whether the regular file at path holds exactly these lines. Each line is
// made, compared and let go in turn, and the file is read as it goes: a
// large queue is never held whole, neither as lines nor as bytes.
bool fileHoldsLines(const QString& path, qsizetype count, const LineAt& lineAt)
{
    if (!QFileInfo(path).isFile())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray held;
    for (qsizetype i = 0; i < count; ++i) {
        const QByteArray line = encodedLine(lineAt(i));
        held.resize(line.size());
        if (file.read(held.data(), line.size()) != line.size() || held != line)
            return false;
    }
    char rest = 0;
    return file.read(&rest, 1) == 0;
}

// replaceFile for lines made one at a time and written as they come.
bool replaceFileLines(const QString& path, qsizetype count, const LineAt& lineAt)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    for (qsizetype i = 0; i < count; ++i) {
        const QByteArray line = encodedLine(lineAt(i));
        if (f.write(line) != line.size()) {
            f.cancelWriting();
            return false;
        }
    }
    return f.commit();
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
    // A cut just after a blank would leave it at the end, and the listed name
    // (trimmed again by the next call) would name another file.
    while (out.endsWith(QLatin1Char(' ')))
        out.chop(1);
    return out.isEmpty() ? QStringLiteral("playlist") : out;
}

QString PlaylistStore::fittedName(const QString& name)
{
    const QString trimmed = name.trimmed();
    const QString stored = sanitize(name);
    if (trimmed.isEmpty() || stored.size() >= trimmed.size())
        return name;
    // Characters are replaced one for one, so the stored name is the start
    // of the trimmed one, cut.
    return trimmed.left(stored.size());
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
    const FolderListing listing = FolderListing::read(dir, FolderListing::Files | FolderListing::Hidden,
                                                      {QStringLiteral("*.m3u8")});
    listing.warnSkipped("[playlists]");
    QStringList files;
    files.reserve(listing.entries.size());
    for (const FolderListing::Entry& entry : listing.entries)
        files.append(entry.name);
    std::sort(files.begin(), files.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseSensitive) < 0;
    });
    QStringList out;
    out.reserve(files.size());
    for (const QString& file : std::as_const(files))
        out.append(QFileInfo(file).completeBaseName());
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
        // The line's buffer is sized for reading, not for the entry: a queue
        // of many thousand entries would keep all that room.
        out.append(QString(t.constData(), t.size()));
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
    QByteArray bytes = encodeLines(lines);

    if (append) {
        // An append rewrites the whole file the same way as a replacement:
        // extending it in place could leave a cut last line, which the next
        // append would merge with its own first entry.
        const QFileInfo info(path);
        if (info.exists()) {
            // Only a regular file is read whole: a device would never end.
            if (!info.isFile())
                return false;
            QFile old(path);
            if (!old.open(QIODevice::ReadOnly))
                return false;
            QByteArray joined = old.readAll();
            if (old.error() != QFileDevice::NoError)
                return false;
            if (!joined.isEmpty() && !joined.endsWith('\n'))
                joined += '\n';
            bytes = joined + bytes;
        }
    }
    return replaceFile(path, bytes);
}

bool PlaylistStore::write(const QString& name, const QStringList& lines)
{
    return writeFile(playlistPath(name), lines, false);
}

bool PlaylistStore::append(const QString& name, const QStringList& lines)
{
    return writeFile(playlistPath(name), lines, true);
}

bool PlaylistStore::endsWith(const QString& name, const QStringList& lines) const
{
    const QString path = playlistPath(name);
    if (!QFileInfo(path).isFile())
        return false;
    const QByteArray tail = encodeLines(lines);
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() < tail.size())
        return false;
    return f.seek(f.size() - tail.size()) && f.read(tail.size()) == tail;
}

void PlaylistStore::saveQueueCache(const QStringList& lines)
{
    saveQueueCache(lines.size(), [&lines](qsizetype i) { return lines.at(i); });
}

void PlaylistStore::saveQueueCache(qsizetype count, const std::function<QString(qsizetype)>& lineAt)
{
    // A cache that already holds this queue is left alone: rewriting it
    // after every start that only restored it costs a large write for
    // nothing.
    if (fileHoldsLines(queueFile, count, lineAt))
        return;
    QDir().mkpath(QFileInfo(queueFile).absolutePath());
    replaceFileLines(queueFile, count, lineAt);
}
