#pragma once

#include <QHash>
#include <QString>
#include <QVariant>

class SettingsStore
{
public:
    virtual ~SettingsStore() = default;
    virtual QVariant value(const QString& key, const QVariant& defaultValue) const = 0;
    virtual void setValue(const QString& key, const QVariant& value) = 0;
};

// The platform settings file; opened afresh on every call so that values
// written elsewhere through QSettings are always seen.
class QSettingsStore final : public SettingsStore
{
public:
    QVariant value(const QString& key, const QVariant& defaultValue) const override;
    void setValue(const QString& key, const QVariant& value) override;
};

class MemoryStore final : public SettingsStore
{
public:
    QVariant value(const QString& key, const QVariant& defaultValue) const override;
    void setValue(const QString& key, const QVariant& value) override;

private:
    QHash<QString, QVariant> values;
};
