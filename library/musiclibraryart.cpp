/*
 * Answers which cover belongs to a track's file: the stored art_url is reused while it still
 * holds, otherwise the file is searched and the result goes back to its row before it is
 * announced. The search tries a picture embedded in the tags first, saved as a file in artDir, and
 * then an image lying in the same folder. Either way the answer is a file URL as text, and a null
 * string stands for no cover.
 */
#include "library/musiclibrary.h"

#include "core/artcache.h"
#include "core/folderlisting.h"
#include "library/filereadstream.h"
#include "library/tagguard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

#include <taglib/fileref.h>
#include <taglib/tbytevector.h>
#include <taglib/tvariant.h>

#include <algorithm>

namespace {

// The order of these names gives no preference: extractArt takes the alphabetically first hit, so
// album.jpg wins over cover.jpg although it is listed later.
const QStringList& folderImageNames()
{
    static const QStringList names = {
        QStringLiteral("cover.jpg"),  QStringLiteral("cover.jpeg"), QStringLiteral("cover.png"),
        QStringLiteral("folder.jpg"), QStringLiteral("folder.png"), QStringLiteral("front.jpg"),
        QStringLiteral("front.png"),  QStringLiteral("album.jpg"),  QStringLiteral("albumart.jpg"),
    };
    return names;
}

QString fromTag(const TagLib::String& s)
{
    return QString::fromStdString(s.to8Bit(true));
}

} // namespace

void MusicLibrary::resolveArt(const QString& path)
{
    if (!ensureDb())
        return;

    // Stays 0 for a path without a row; extractArt then builds the cache name with that 0.
    qint64 mtime = 0;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT art_url, mtime FROM tracks WHERE path = ?"));
        q.addBindValue(path);
        if (q.exec() && q.next()) {
            mtime = q.value(1).toLongLong();
            const QVariant stored = q.value(0);
            if (!stored.isNull()) {
                const QString text = stored.toString();
                // An empty but non-null text counts as a stored answer. A URL counts only while
                // its file exists, so a deleted cover leads to a new search.
                if (text.isEmpty() || QFileInfo::exists(QUrl(text, QUrl::TolerantMode).toLocalFile())) {
                    emit artResolved(path, text);
                    return;
                }
            }
        }
    }

    const QString found = extractArt(path, mtime);

    QSqlQuery update(db);
    update.prepare(QStringLiteral("UPDATE tracks SET art_url = ? WHERE path = ?"));
    // A null result is stored as SQL NULL, which the check above does not take as an answer, so
    // the next request searches again.
    update.addBindValue(found.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(found));
    update.addBindValue(path);
    update.exec();

    emit artResolved(path, found);
}

QString MusicLibrary::extractArt(const QString& path, qint64 mtime)
{
    // A file whose tags nest too deep for TagLib is left to the folder
    // images. The check and TagLib share one open.
    FileReadStream stream(path);
    bool safe = false;
    if (stream.isOpen()) {
        safe = tagguard::safeToParse(stream);
        // The check may have moved the read position; TagLib has to start from the beginning of
        // the file.
        stream.clear();
        stream.seek(0);
    }
    // ref only borrows the stream, which is declared first and so outlives it. The false skips the
    // audio properties, which a cover does not need.
    const TagLib::FileRef ref = safe ? TagLib::FileRef(&stream, false) : TagLib::FileRef();
    if (!ref.isNull()) {
        const TagLib::List<TagLib::VariantMap> pictures = ref.complexProperties("PICTURE");
        if (!pictures.isEmpty()) {
            // Without a picture marked as front cover, the first one stands.
            auto chosen = pictures.begin();
            for (auto it = pictures.begin(); it != pictures.end(); ++it) {
                if (fromTag(it->value("pictureType").toString()) == QLatin1String("Front Cover")) {
                    chosen = it;
                    break;
                }
            }
            const TagLib::ByteVector data = chosen->value("data").toByteVector();
            const QString mime = fromTag(chosen->value("mimeType").toString());
            const QByteArray bytes(data.data(), qsizetype(data.size()));
            // Embedded pictures are sometimes junk (text, truncated data).
            if (!artDir.isEmpty() && artcache::looksLikeImage(bytes)) {
                // mtime is part of the name, so a file changed later gets a new cache entry:
                // /m/a.mp3 with mtime 1700 is digested as /m/a.mp31700.
                const QString name = artcache::digestName(path.toUtf8() + QByteArray::number(mtime));
                const QString ext = mime.contains(QLatin1String("png"), Qt::CaseInsensitive) ? QStringLiteral("png")
                                                                                               : QStringLiteral("jpg");
                const QString file = artDir + QLatin1Char('/') + name + QLatin1Char('.') + ext;
                // A cover that could not be written falls through to the folder images.
                if (QFileInfo::exists(file) || artcache::store(file, bytes))
                    return QUrl::fromLocalFile(file).toString();
            }
        }
    }

    const QDir dir = QFileInfo(path).absoluteDir();
    const FolderListing listing = FolderListing::read(dir.path(), FolderListing::Files, folderImageNames());
    listing.warnSkipped("[art]");
    // The first by name, without regard to case, when several are there.
    const auto first = std::min_element(listing.entries.cbegin(), listing.entries.cend(),
                                        [](const FolderListing::Entry& a, const FolderListing::Entry& b) {
                                            return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
                                        });
    if (first != listing.entries.cend())
        return QUrl::fromLocalFile(dir.absoluteFilePath(first->name)).toString();
    return QString();
}
