#pragma once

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

    // Binds a text to the placeholder at index (from 0).
    void bind(int index, const QString& value);
    // Steps to the next row; false at the end or on an error (see failed()).
    bool next();
    bool failed() const { return error; }
    QString errorText() const { return message; }

    QString text(int column) const;
    qint64 integer(int column) const;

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
    bool error = false;
    QString message;
};
