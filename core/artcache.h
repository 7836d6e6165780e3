#pragma once

#include <QByteArray>
#include <QString>

// The cover-art cache: the "art" folder of the application data directory,
// shared by embedded covers, Subsonic covers and import thumbnails. Files are
// named by a SHA-1 digest and never deleted by the program.
namespace artcache {

// The cache folder (not created here).
QString dir();

// 40 lower-case hexadecimal digits of the SHA-1 of key.
QString digestName(const QByteArray& key);

// Whether bytes start like an image (JPEG, PNG, GIF, BMP, WebP, AVIF/HEIF),
// so that an error page served with status 200, or a junk embedded picture,
// never becomes a cover.
bool looksLikeImage(const QByteArray& bytes);

// Writes a cache file whole or not at all (a torn file would be served
// forever), creating the folder; true once the file is in place.
bool store(const QString& path, const QByteArray& bytes);

} // namespace artcache
