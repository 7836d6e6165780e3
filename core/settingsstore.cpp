/*
 * Two key-value backends behind one interface: one forwards each call to a temporary QSettings,
 * the other keeps its values in a hash. Both return the caller's default for an absent key.
 */
#include "core/settingsstore.h"

#include <QSettings>

QVariant QSettingsStore::value(const QString& key, const QVariant& defaultValue) const
{
    return QSettings().value(key, defaultValue);
}

void QSettingsStore::setValue(const QString& key, const QVariant& value)
{
    QSettings().setValue(key, value);
}

QVariant MemoryStore::value(const QString& key, const QVariant& defaultValue) const
{
    const auto it = values.constFind(key);
    return it == values.constEnd() ? defaultValue : *it;
}

void MemoryStore::setValue(const QString& key, const QVariant& value)
{
    values.insert(key, value);
}
