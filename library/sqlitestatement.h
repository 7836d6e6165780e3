#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <memory>

class QSqlDatabase;
class QSqlQuery;
struct sqlite3;
struct sqlite3_stmt;

// One prepared statement for the full reads of the library (reload,
// search), which step through tens of thousands of rows. Where the build
// proved that Qt's SQLite driver uses the same libsqlite3 as this program,
// it runs straight on the driver's SQLite handle, skipping the per-cell
// QVariant layer of QSqlQuery (half the cost); elsewhere, or when the
// environment sets TP_SQLITE_PORTABLE, it runs through QSqlQuery.
// Parameters are always bound, never spliced.
class SqliteStatement
{
public:
    SqliteStatement(const QSqlDatabase& db, const QString& sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Whether the statement was prepared; a prepared one can be run again.
    bool prepared() const { return ready; }
    // Rewinds a prepared statement to run it again with new bindings.
    void reset();
    // Binds a text to the placeholder at index (from 0).
    void bind(int index, const QString& value);
    // Steps to the next row; false at the end or on an error (see failed()).
    bool next();
    bool failed() const { return error; }
    QString errorText() const { return message; }

    QString text(int column) const;
    qint64 integer(int column) const;
    // The column's text as UTF-8 bytes, valid until the next step; no
    // string is made (an empty view for NULL).
    QByteArrayView utf8(int column) const;
    // Whether the column holds exactly this text (NULL equals a null or
    // empty string), without making a string of it.
    bool textEquals(int column, const QString& value) const;

    // The SQLite handle of an open QSQLITE connection, or null (always null
    // where the handle may not be used).
    static sqlite3* handle(const QSqlDatabase& db);
    // Whether statements run straight on the handle in this process.
    static bool direct();

private:
    void fail();

    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    std::unique_ptr<QSqlQuery> query; // the portable path
    bool started = false;
    bool ready = false;
    bool error = false;
    QString message;
    mutable QList<QByteArray> scratch; // the portable path's utf8(), one per column
};
