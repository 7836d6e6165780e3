#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

#include "core/settingsstore.h"

template <typename T>
struct SettingKey
{
    QString key;
    T defaultValue;
};

// Typed, uncached access to the settings. Nothing is cached or announced.
class Settings
{
public:
    explicit Settings(std::unique_ptr<SettingsStore> store);

    static Settings& app();

    template <typename T>
    T get(const SettingKey<T>& key) const
    {
        const QVariant v = store->value(key.key, QVariant::fromValue(key.defaultValue));
        if (v.metaType() == QMetaType::fromType<T>())
            return v.value<T>();
        // A value that cannot be converted reads as the type's empty value,
        // not as the key's default.
        T out{};
        if (!v.isValid() || !QMetaType::convert(v.metaType(), v.constData(), QMetaType::fromType<T>(), &out))
            return T{};
        return out;
    }

    template <typename T>
    void set(const SettingKey<T>& key, const T& value)
    {
        store->setValue(key.key, QVariant::fromValue(value));
    }

private:
    std::unique_ptr<SettingsStore> store;
};
