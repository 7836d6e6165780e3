#pragma once

#include <QString>

class QSqlDatabase;
struct sqlite3;
struct sqlite3_stmt;

// One prepared statement run straight on the SQLite handle of an open Qt
// connection. The full reads of the library (reload, search) step through
// tens of thousands of rows; skipping the per-cell QVariant layer of
// QSqlQuery halves their cost. Parameters are always bound, never spliced.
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

    // The SQLite handle of an open QSQLITE connection, or null.
    static sqlite3* handle(const QSqlDatabase& db);

private:
    void fail();

    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    bool error = false;
    QString message;
};
