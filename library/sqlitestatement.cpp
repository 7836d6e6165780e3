/*
 * Runs one SQL statement either through QSqlQuery or straight on SQLite's C API. The constructor
 * picks the path from direct(), and from then on a non-null query marks the portable one. Callers
 * bind, call next() until it returns false, then ask failed() whether that was the end or an
 * error. Column reads belong to the row the last successful next() reached, and reset() comes
 * before another run.
 */
#include "library/sqlitestatement.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QAnyStringView>
#include <QSqlQuery>
#include <QVariant>

#ifdef TP_SQLITE_DIRECT
#include <sqlite3.h>
#endif

bool SqliteStatement::direct()
{
#ifdef TP_SQLITE_DIRECT
    // Evaluated on the first call only, so statements can't differ in path if the environment
    // changes later.
    static const bool on = !qEnvironmentVariableIsSet("TP_SQLITE_PORTABLE");
    return on;
#else
    return false;
#endif
}

SqliteStatement::SqliteStatement(const QSqlDatabase& connection, const QString& sql)
{
    if (!direct()) {
        if (!connection.isOpen()) {
            error = true;
            message = QStringLiteral("database not open");
            return;
        }
        query = std::make_unique<QSqlQuery>(connection);
        // Set before the query runs, so that rows already passed need not be cached.
        query->setForwardOnly(true);
        if (!query->prepare(sql))
            fail();
        else
            ready = true;
        return;
    }
#ifdef TP_SQLITE_DIRECT
    db = handle(connection);
    if (!db) {
        error = true;
        message = QStringLiteral("database not open");
        return;
    }
    const QByteArray utf8 = sql.toUtf8();
    if (sqlite3_prepare_v2(db, utf8.constData(), int(utf8.size()), &stmt, nullptr) != SQLITE_OK)
        fail();
    else
        ready = stmt != nullptr;
#endif
}

void SqliteStatement::reset()
{
    if (!ready)
        return;
    started = false;
    error = false;
    message.clear();
    if (query) {
        query->finish();
        return;
    }
#ifdef TP_SQLITE_DIRECT
    sqlite3_reset(stmt);
    // sqlite3_reset keeps the old bindings, so they are cleared separately; a placeholder not
    // bound again reads as NULL.
    sqlite3_clear_bindings(stmt);
#endif
}

SqliteStatement::~SqliteStatement()
{
#ifdef TP_SQLITE_DIRECT
    sqlite3_finalize(stmt);
#endif
}

sqlite3* SqliteStatement::handle(const QSqlDatabase& connection)
{
    if (!direct() || !connection.isOpen() || !connection.driver())
        return nullptr;
    const QVariant v = connection.driver()->handle();
    if (!v.isValid() || qstrcmp(v.typeName(), "sqlite3*") != 0)
        return nullptr;
    // constData() points at the stored pointer, not at the database, hence the extra dereference.
    return *static_cast<sqlite3* const*>(v.constData());
}

void SqliteStatement::bind(int index, const QString& value)
{
    if (query) {
        if (!error)
            query->bindValue(index, value);
        return;
    }
#ifdef TP_SQLITE_DIRECT
    if (!stmt)
        return;
    const QByteArray utf8 = value.toUtf8();
    // SQLite numbers placeholders from 1, so index 0 becomes 1. SQLITE_TRANSIENT makes it copy the
    // bytes, which die with utf8 on return.
    if (sqlite3_bind_text(stmt, index + 1, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        fail();
#else
    Q_UNUSED(index);
    Q_UNUSED(value);
#endif
}

bool SqliteStatement::next()
{
    if (error)
        return false;
    if (query) {
        // Execution waits for the first step, when the bindings are in place.
        if (!started) {
            started = true;
            if (!query->exec()) {
                fail();
                return false;
            }
        }
        if (query->next())
            return true;
        if (query->lastError().isValid())
            fail();
        return false;
    }
#ifdef TP_SQLITE_DIRECT
    if (!stmt)
        return false;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc != SQLITE_DONE)
        fail();
#endif
    return false;
}

QString SqliteStatement::text(int column) const
{
    if (query)
        return query->value(column).toString();
#ifdef TP_SQLITE_DIRECT
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    if (!data)
        return QString();
    // The byte count is taken after sqlite3_column_text, which may convert the value and so change
    // its length.
    return QString::fromUtf8(data, sqlite3_column_bytes(stmt, column));
#else
    Q_UNUSED(column);
    return QString();
#endif
}

qint64 SqliteStatement::integer(int column) const
{
    if (query)
        return query->value(column).toLongLong();
#ifdef TP_SQLITE_DIRECT
    return sqlite3_column_int64(stmt, column);
#else
    Q_UNUSED(column);
    return 0;
#endif
}

QByteArrayView SqliteStatement::utf8(int column) const
{
    if (query) {
        // Reading column 5 first grows the list to 6 slots. Separate slots keep views of different
        // columns valid together.
        if (scratch.size() <= column)
            scratch.resize(column + 1);
        scratch[column] = query->value(column).toString().toUtf8();
        return scratch.at(column);
    }
#ifdef TP_SQLITE_DIRECT
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    if (!data)
        return {};
    return QByteArrayView(data, sqlite3_column_bytes(stmt, column));
#else
    Q_UNUSED(column);
    return {};
#endif
}

bool SqliteStatement::textEquals(int column, const QString& value) const
{
    if (query)
        return query->value(column).toString() == value;
    const QByteArrayView bytes = utf8(column);
    return QAnyStringView::equal(QUtf8StringView(bytes.data(), bytes.size()), value);
}

void SqliteStatement::fail()
{
    error = true;
    if (query) {
        message = query->lastError().text();
        return;
    }
#ifdef TP_SQLITE_DIRECT
    // sqlite3_errmsg describes the connection's latest call, so the text is copied at once.
    message = QString::fromUtf8(sqlite3_errmsg(db));
#endif
}
