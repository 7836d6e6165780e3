#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QString>
#include <QVariantMap>

// org.freedesktop.DBus.Properties for the MPRIS object, answered here rather
// than by Qt's built-in handler: that one converts a written value to the
// property's type first (the string 'yes' becomes true, 'abc' a volume of 0),
// so a client's wrong type would change the player. Here a value of another
// type than the property's is refused and changes nothing; reads are the
// adaptors' properties as they are.
class MprisPropertiesAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.DBus.Properties")
    // Qt lists the standard Properties interface itself; an empty text keeps
    // it from being listed twice.
    Q_CLASSINFO("D-Bus Introspection", "")

public:
    explicit MprisPropertiesAdaptor(QObject* object);

public slots:
    QDBusVariant Get(const QString& interface_name, const QString& property_name, const QDBusMessage& message);
    QVariantMap GetAll(const QString& interface_name, const QDBusMessage& message);
    void Set(const QString& interface_name, const QString& property_name, const QDBusVariant& value,
             const QDBusMessage& message);

private:
    // The adaptor of the object that publishes this interface; null when none does.
    QObject* adaptorFor(const QString& interfaceName) const;
};
