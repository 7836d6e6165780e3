/*
 * Answers property reads and writes for the other adaptors on the same parent object by looking
 * them up through Qt's meta-object system. A request goes from interface name to adaptor, then
 * from property name to index, and then to the read or write. Any step that fails sends its own
 * D-Bus error and returns at once, so the adaptor is left untouched.
 */
#include "integration/mprisproperties.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMetaType>
#include <QMetaProperty>

namespace {

const char* const interfaceKey = "D-Bus Interface";

// The name comes from the adaptor's Q_CLASSINFO entry; a class without one yields an empty string.
QString interfaceOf(const QObject* adaptor)
{
    const QMetaObject* mo = adaptor->metaObject();
    const int index = mo->indexOfClassInfo(interfaceKey);
    return index < 0 ? QString() : QString::fromLatin1(mo->classInfo(index).value());
}

// Only the adaptor's own properties are on the bus, not QObject's objectName.
int propertyIndex(const QObject* adaptor, const QString& name)
{
    const QMetaObject* mo = adaptor->metaObject();
    // The lookup also searches base classes and returns an absolute index. Inherited properties
    // lie below propertyOffset, and so does the -1 for an unknown name, so one comparison turns
    // both into -1.
    const int index = mo->indexOfProperty(name.toLatin1().constData());
    return index < mo->propertyOffset() ? -1 : index;
}

// Answers the call with an error instead of the reply Qt would send.
void refuse(const QDBusMessage& message, QDBusError::ErrorType type, const QString& text)
{
    // Marking the reply as delayed stops Qt from sending the slot's return value, so the empty
    // value a caller returns after this never reaches the client. Without it the call would be
    // answered twice.
    message.setDelayedReply(true);
    QDBusConnection::sessionBus().send(message.createErrorReply(type, text));
}

} // namespace

MprisPropertiesAdaptor::MprisPropertiesAdaptor(QObject* object)
    : QDBusAbstractAdaptor(object)
{
}

QObject* MprisPropertiesAdaptor::adaptorFor(const QString& interfaceName) const
{
    const QList<QDBusAbstractAdaptor*> adaptors =
        parent()->findChildren<QDBusAbstractAdaptor*>(Qt::FindDirectChildrenOnly);
    for (QDBusAbstractAdaptor* adaptor : adaptors) {
        // Skipping this adaptor means a request for the Properties interface's own properties is
        // refused as an unknown interface.
        if (adaptor != this && interfaceOf(adaptor) == interfaceName)
            return adaptor;
    }
    return nullptr;
}

// Qt fills in the trailing message parameter itself; it is not an argument the client sends, and
// is needed here to address an error reply.
QDBusVariant MprisPropertiesAdaptor::Get(const QString& interface_name, const QString& property_name,
                                         const QDBusMessage& message)
{
    QObject* adaptor = adaptorFor(interface_name);
    if (!adaptor) {
        refuse(message, QDBusError::UnknownInterface, QStringLiteral("No such interface: %1").arg(interface_name));
        return {};
    }
    const int index = propertyIndex(adaptor, property_name);
    if (index < 0 || !adaptor->metaObject()->property(index).isReadable()) {
        refuse(message, QDBusError::UnknownProperty, QStringLiteral("No such property: %1").arg(property_name));
        return {};
    }
    return QDBusVariant(adaptor->metaObject()->property(index).read(adaptor));
}

QVariantMap MprisPropertiesAdaptor::GetAll(const QString& interface_name, const QDBusMessage& message)
{
    QObject* adaptor = adaptorFor(interface_name);
    if (!adaptor) {
        refuse(message, QDBusError::UnknownInterface, QStringLiteral("No such interface: %1").arg(interface_name));
        return {};
    }
    QVariantMap all;
    const QMetaObject* mo = adaptor->metaObject();
    // Starting at propertyOffset leaves out inherited properties, in line with propertyIndex.
    for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i) {
        const QMetaProperty p = mo->property(i);
        if (p.isReadable())
            all.insert(QString::fromLatin1(p.name()), p.read(adaptor));
    }
    return all;
}

void MprisPropertiesAdaptor::Set(const QString& interface_name, const QString& property_name,
                                 const QDBusVariant& value, const QDBusMessage& message)
{
    QObject* adaptor = adaptorFor(interface_name);
    if (!adaptor) {
        refuse(message, QDBusError::UnknownInterface, QStringLiteral("No such interface: %1").arg(interface_name));
        return;
    }
    const int index = propertyIndex(adaptor, property_name);
    if (index < 0) {
        refuse(message, QDBusError::UnknownProperty, QStringLiteral("No such property: %1").arg(property_name));
        return;
    }
    const QMetaProperty p = adaptor->metaObject()->property(index);
    if (!p.isWritable()) {
        refuse(message, QDBusError::PropertyReadOnly, QStringLiteral("%1 is read-only").arg(property_name));
        return;
    }
    const QVariant v = value.variant();
    // The types must be identical, with no numeric widening: Volume is a double, so an integer 1
    // is refused while 1.0 is accepted.
    if (v.metaType() != p.metaType()) {
        refuse(message, QDBusError::InvalidArgs,
                       QStringLiteral("%1 takes '%2', not '%3'")
                           .arg(property_name, QString::fromLatin1(QDBusMetaType::typeToSignature(p.metaType())),
                                QString::fromLatin1(QDBusMetaType::typeToSignature(v.metaType()))));
        return;
    }
    // With equal types the write converts nothing. The setter may still ignore the value: a
    // LoopStatus of 'abc' is a string, so it gets a normal reply but changes nothing.
    p.write(adaptor, v);
}
