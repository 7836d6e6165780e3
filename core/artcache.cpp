/*
 * Locates the cover folder, names files by digest, recognises images by their first bytes and
 * writes files atomically. The functions share no state, and store() takes any bytes, so checking
 * them with looksLikeImage() is up to the caller.
 */
#include "core/artcache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace artcache {

QString dir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/art");
}

QString digestName(const QByteArray& key)
{
    return QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex());
}

bool looksLikeImage(const QByteArray& data)
{
    // mid() stops at the end of the data, so short input compares unequal. qstrlen() ends at a
    // zero byte, which is why the BMP zeros are compared separately.
    const auto at = [&](qsizetype offset, const char* magic) {
        return data.mid(offset, qstrlen(magic)) == QByteArrayView(magic);
    };
    if (at(0, "\x89PNG\r\n\x1a\n") || at(0, "\xff\xd8\xff") || at(0, "GIF87a") || at(0, "GIF89a"))
        return true;
    // BMP: "BM", the file size, then four reserved zero bytes.
    if (at(0, "BM") && data.size() > 14 && data.mid(6, 4) == QByteArray(4, '\0'))
        return true;
    if (at(0, "RIFF") && at(8, "WEBP"))
        return true;
    // ISO media images: AVIF and HEIF.
    if (at(4, "ftyp")) {
        const QByteArray brand = data.mid(8, 4);
        return brand == "avif" || brand == "avis" || brand == "heic" || brand == "heix" || brand == "mif1"
            || brand == "msf1";
    }
    return false;
}

bool store(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    // A failed open or short write skips commit(), and QSaveFile then leaves an existing file
    // untouched.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

} // namespace artcache
